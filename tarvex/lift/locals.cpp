#include "lift/locals.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "lift/x87.h"

namespace tarvex::lift {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 15> kRenames = {{
    {"ctx->r[EAX]", "zr4_eax"}, {"ctx->r[ECX]", "zr4_ecx"}, {"ctx->r[EDX]", "zr4_edx"}, {"ctx->r[EBX]", "zr4_ebx"},
    {"ctx->r[ESP]", "zr4_esp"}, {"ctx->r[EBP]", "zr4_ebp"}, {"ctx->r[ESI]", "zr4_esi"}, {"ctx->r[EDI]", "zr4_edi"},
    {"ctx->cf", "zr4_cf"},      {"ctx->pf", "zr4_pf"},      {"ctx->af", "zr4_af"},      {"ctx->zf", "zr4_zf"},
    {"ctx->sf", "zr4_sf"},      {"ctx->of", "zr4_of"},      {"ctx->df", "zr4_df"},
}};

// Header routines that take the context but touch only the x87, SSE and MMX state, or nothing of it:
// the locals need not be written for them.
constexpr std::array<const char*, 7> kStateOnly = {"zr4_x87_", "zr4_xmm_", "zr4_sse_", "zr4_mm_",
                                                   "zr4_mmx_", "ZR4_ST(",  "zr4_rdtsc("};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void replace_all(std::string& line, const std::string& from, const std::string& to) {
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
}

// The XMM registers too: loads, stores and lane accesses of register N name the local zr4_xmmN.
void rename_xmm(std::string& line) {
    if (line.find("xmm") == std::string::npos) return;
    for (int n = 0; n < 8; ++n) {
        const std::string k = std::to_string(n), local = "zr4_xmm" + k;
        replace_all(line, "zr4_xmm_ld(ctx, " + k + ")", local);
        replace_all(line, "zr4_xmm_st(ctx, " + k + ", ", "zr4_xmm_put(&" + local + ", ");
        replace_all(line, "ctx->xmm[" + k + "]", local);
    }
}

void rename(std::string& line) {
    rename_xmm(line);
    for (const auto& [from, to] : kRenames) {
        const std::string f = from;
        for (size_t at = line.find(f); at != std::string::npos; at = line.find(f, at)) {
            // "ctx->cf" must not match the start of a longer field name.
            const size_t end = at + f.size();
            if (end < line.size() && ident_char(line[end]) && f.back() != ']') {
                at = end;
                continue;
            }
            line.replace(at, f.size(), to);
            at += std::char_traits<char>::length(to);
        }
    }
}

// The start of the identifier that ends right before `at`.
size_t ident_start(const std::string& s, size_t at) {
    while (at > 0 && ident_char(s[at - 1])) --at;
    return at;
}

// Whether the text hands the whole context to something that may read or write registers or flags.
bool leaves(const std::string& s) {
    for (size_t at = s.find("ctx"); at != std::string::npos; at = s.find("ctx", at + 3)) {
        if (at > 0 && ident_char(s[at - 1])) continue;
        const size_t end = at + 3;
        if (end < s.size() && ident_char(s[end])) continue;
        if (s.compare(end, 2, "->") == 0) continue;
        // The callee: the identifier before "(" that precedes this argument.
        size_t open = s.rfind('(', at);
        if (open == std::string::npos) return true;
        const std::string callee = s.substr(ident_start(s, open), open - ident_start(s, open) + 1);
        bool state_only = false;
        for (const char* prefix : kStateOnly)
            if (callee.rfind(prefix, 0) == 0 || (callee + "(").rfind(prefix, 0) == 0) state_only = true;
        if (callee == "(") state_only = false;
        if (!state_only) return true;
    }
    return false;
}

bool has_return(const std::string& s) {
    for (size_t at = s.find("return"); at != std::string::npos; at = s.find("return", at + 6)) {
        const bool start_ok = at == 0 || !ident_char(s[at - 1]);
        const bool end_ok = at + 6 >= s.size() || !ident_char(s[at + 6]);
        if (start_ok && end_ok) return true;
    }
    return false;
}

// The spill and reload statements of one function.
struct Sync {
    std::string spill, reload;
    // The safepoint looks at no flag, and a plain return leaves only the flags its caller may read: their
    // spills leave the flags out, so a flag nothing reads is not computed.
    std::string spill_no_flags, return_spill;
    std::vector<std::pair<std::string, std::string>> spills;   // local, its spill statement (those in `spill`)
    std::vector<std::pair<std::string, std::string>> reloads;  // local, its reload statement
    // In a function that keeps x87 registers in locals between its runs: the statement that writes those
    // the context does not hold yet, before the same points.
    std::string x87_flush;
};

bool mentions(const std::string& text, const std::string& name);

// The flag a flag local holds ("zr4_zf"), 0 for the other locals.
FlagSet flag_of(const std::string& local) {
    static const char* const kFlags[7] = {"zr4_cf", "zr4_pf", "zr4_af", "zr4_zf", "zr4_sf", "zr4_of", "zr4_df"};
    for (int f = 0; f < 7; ++f)
        if (local == kFlags[f]) return static_cast<FlagSet>(1u << f);
    return 0;
}

// A direct call whose callee returns some registers unchanged ("f_X(ctx); /* keeps ebx esi, pops 8 */",
// written by the call lowering from the callee's summary): those locals still hold what the context
// got before the call, so only the others are read back, and ESP moves by what the return pops.
std::optional<std::string> kept_call(const std::string& statement, const Sync& sync) {
    const size_t at = statement.find(" /* keeps");
    if (at == std::string::npos || statement.rfind("f_", 0) != 0) return std::nullopt;
    const size_t close = statement.find(" */", at);
    if (close == std::string::npos) return std::nullopt;
    std::string what = statement.substr(at + 9, close - at - 9);
    // ", flags cf df": the only flags the call may read or leave for the caller; the others need no spill.
    std::optional<std::string> flags;
    if (const size_t f = what.find(", flags"); f != std::string::npos) {
        flags = what.substr(f + 7) + " ";
        what.erase(f);
    }
    std::string spill;
    for (const auto& [local, stmt] : sync.spills) {
        const std::string name = local.substr(4);
        if (flags && name.size() == 2 && flags->find(" " + name + " ") == std::string::npos) continue;
        spill += stmt;
    }
    std::string reload;
    std::optional<std::string> pops;
    if (const size_t p = what.find("pops "); p != std::string::npos) pops = what.substr(p + 5);
    for (const auto& [local, stmt] : sync.reloads) {
        const std::string reg = local.substr(4);  // "zr4_ebx" -> "ebx"
        if (local == "zr4_esp" && pops) continue;
        if (reg.size() == 3 && reg != "esp" && mentions(what, reg)) continue;
        reload += stmt;
    }
    for (const auto& [local, stmt] : sync.reloads)
        if (local == "zr4_esp" && pops) reload += " zr4_esp += " + *pops + "u;";
    return sync.x87_flush + spill + statement.substr(0, at) + reload + statement.substr(at);
}

// One or more statements: spilled before a return or a call that leaves, read back after a call.
std::string wrap(const std::string& statements, const Sync& sync) {
    // The entries that stop the game never come back.
    const bool stops = statements.rfind("zr4_unimpl(", 0) == 0 || statements.rfind("zr4_ret_mismatch(", 0) == 0;
    if (statements == "return;") return sync.x87_flush + sync.return_spill + statements;
    if (stops || has_return(statements)) return sync.x87_flush + sync.spill + statements;
    // The safepoint lets other guest threads run and may change memory, but never this thread's registers:
    // they go out for whoever looks at the context meanwhile and the locals stay as they are, so the
    // compiler keeps what it knows about them across the test.
    if (statements.rfind("zr4_safepoint(ctx);", 0) == 0) return sync.x87_flush + sync.spill_no_flags + statements;
    if (leaves(statements)) return sync.x87_flush + sync.spill + statements + sync.reload;
    return statements;
}

std::string transform(std::string line, const Sync& sync) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line.compare(indent, 2, "/*") == 0) return line;
    std::string rest = line.substr(indent);
    if (!has_return(rest) && !leaves(rest)) return line;
    const std::string pad = line.substr(0, indent);
    if (auto kept = kept_call(rest, sync)) return pad + *kept;
    // A case label: the statements after it.
    if (rest.rfind("case ", 0) == 0 || rest.rfind("default:", 0) == 0) {
        const size_t colon = rest.find(':');
        size_t body = rest.find_first_not_of(' ', colon + 1);
        if (body == std::string::npos) return line;
        return pad + rest.substr(0, body) + wrap(rest.substr(body), sync);
    }
    // "if (COND) STATEMENT": only the taken side pays for the spill (the safepoint, the return check).
    if (rest.rfind("if (", 0) == 0) {
        int depth = 0;
        size_t close = std::string::npos;
        for (size_t i = 3; i < rest.size(); ++i) {
            if (rest[i] == '(') ++depth;
            if (rest[i] == ')' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close != std::string::npos) {
            const std::string cond = rest.substr(0, close + 1);
            const std::string statement = rest.substr(close + 2);
            if (!leaves(cond) && !statement.empty() && statement[0] != '{')
                return pad + cond + " { " + wrap(statement, sync) + " }";
            // "if (COND) { STATEMENTS }" on one line (the divide error): the same inside the braces.
            if (!leaves(cond) && statement.size() > 4 && statement.compare(0, 2, "{ ") == 0 &&
                statement.compare(statement.size() - 2, 2, " }") == 0)
                return pad + cond + " { " + wrap(statement.substr(2, statement.size() - 4), sync) + " }";
        }
    }
    return pad + wrap(rest, sync);
}

// Whether the local is the target of an assignment somewhere in the text ("x = ", "x += ", "x++", ...).
bool assigned(const std::string& text, const std::string& name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        if (at > 0 && ident_char(text[at - 1])) continue;
        size_t i = at + name.size();
        if (i < text.size() && ident_char(text[i])) continue;
        while (i < text.size() && text[i] == ' ') ++i;
        if (text.compare(i, 2, "++") == 0 || text.compare(i, 2, "--") == 0) return true;
        if (at >= 2 && (text.compare(at - 2, 2, "++") == 0 || text.compare(at - 2, 2, "--") == 0)) return true;
        size_t op = i;
        while (op < text.size() && std::string("+-*/%&|^<>").find(text[op]) != std::string::npos && op - i < 2) ++op;
        if (op < text.size() && text[op] == '=' && (op + 1 >= text.size() || text[op + 1] != '=')) {
            // "<=" and ">=" compare; "<<=" and ">>=" assign.
            const std::string ops = text.substr(i, op - i);
            if (ops != "<" && ops != ">" && ops != "!") return true;
        }
    }
    return false;
}

bool mentions(const std::string& text, const std::string& name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || !ident_char(text[at - 1])) && (end >= text.size() || !ident_char(text[end]))) return true;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string& body) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string keep_registers_in_locals(const std::string& body, FlagSet return_flags) {
    std::vector<std::string> lines = lines_of(body);
    std::string renamed;
    renamed.reserve(body.size());
    for (std::string& line : lines) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent != std::string::npos && line.compare(indent, 2, "/*") != 0) rename(line);
        renamed += line;
        renamed += '\n';
    }
    std::string declare32, declare8;
    Sync sync;
    // The locals the function assigns, each with its spill statement.
    struct Spill {
        std::string local, statement;
        bool xmm = false;
        FlagSet flag = 0;  // the flag of a flag local
    };
    std::vector<Spill> spills;
    for (const auto& [field, local] : kRenames) {
        if (!mentions(renamed, local)) continue;
        const std::string f = field, l = local;
        std::string& declare = f.find("->r[") != std::string::npos ? declare32 : declare8;
        declare += (declare.empty() ? "" : ", ") + l + " = " + f;
        if (assigned(renamed, l)) spills.push_back({l, f + " = " + l + "; ", false, flag_of(l)});
        sync.reload += " " + l + " = " + f + ";";
        sync.reloads.emplace_back(l, " " + l + " = " + f + ";");
    }
    std::string declare_xmm;
    for (int n = 0; n < 8; ++n) {
        // Through the vector load and store routines, so the local stays one vector register.
        const std::string k = std::to_string(n), local = "zr4_xmm" + k, load = "zr4_xmm_ld(ctx, " + k + ")";
        if (!mentions(renamed, local)) continue;
        declare_xmm += (declare_xmm.empty() ? "" : ", ") + local + " = " + load;
        // Lane stores ("zr4_xmm3.u[0] = ...") count as assignments: any member access spills.
        if (assigned(renamed, local) || renamed.find("&" + local) != std::string::npos ||
            renamed.find(local + ".") != std::string::npos)
            spills.push_back({local, "zr4_xmm_st(ctx, " + k + ", " + local + "); ", true, 0});
        const std::string reload = " zr4_xmm_put(&" + local + ", " + load + ");";
        sync.reload += reload;
        sync.reloads.emplace_back(local, reload);
    }
    if (mentions(body, "zr4_kd")) sync.x87_flush = std::string(kX87Flush) + " ";
    std::string out = "  ZR4_WINDOW_LOCAL;\n";
    if (!declare32.empty()) out += "  uint32_t " + declare32 + ";\n";
    if (!declare8.empty()) out += "  uint8_t " + declare8 + ";\n";
    if (!declare_xmm.empty()) out += "  zr4_xmm " + declare_xmm + ";\n";
    out.reserve(out.size() + body.size() + body.size() / 4);
    // A local that still holds what the context holds needs no spill: right after the locals are read,
    // and after every call that leaves unconditionally (each local was written out before it, and is read
    // back or known unchanged after it). An assignment makes a local dirty again; a label, where paths
    // meet, makes every local dirty. Leaving code inside a conditional or loop block cleans nothing.
    std::vector<bool> dirty(spills.size(), false);
    std::vector<bool> blocks;  // open braces: whether each one is conditional
    size_t conditional = 0;
    bool pending_header = false;
    for (const std::string& line : lines) {
        const size_t indent = line.find_first_not_of(' ');
        const bool code = indent != std::string::npos && line.compare(indent, 2, "/*") != 0;
        const std::string rest = code ? line.substr(indent) : std::string();
        const bool label = (rest.rfind("L_", 0) == 0 && rest.size() >= 2 && rest.compare(rest.size() - 2, 2, ":;") == 0) ||
                           rest.rfind("case ", 0) == 0 || rest.rfind("default:", 0) == 0;
        if (label) std::fill(dirty.begin(), dirty.end(), true);
        if (code) {
            sync.spill.clear();
            sync.spills.clear();
            sync.spill_no_flags.clear();
            sync.return_spill.clear();
            for (size_t i = 0; i < spills.size(); ++i)
                if (dirty[i]) {
                    const Spill& sp = spills[i];
                    sync.spill += sp.statement;
                    sync.spills.emplace_back(sp.local, sp.statement);
                    if (sp.flag == 0) sync.spill_no_flags += sp.statement;
                    if (sp.flag == 0 || (return_flags & sp.flag)) sync.return_spill += sp.statement;
                }
        }
        out += transform(line, sync);
        out += '\n';
        if (!code) continue;
        const bool stops = rest.find("zr4_unimpl(") != std::string::npos || rest.find("zr4_ret_mismatch(") != std::string::npos;
        // A control header without braces ("if (c)", "else") makes the next statement conditional.
        const bool under_header = pending_header;
        std::string head = rest[0] == '}' ? rest.substr(rest.find_first_not_of("} ") == std::string::npos ? rest.size() : rest.find_first_not_of("} ")) : rest;
        pending_header = (head.rfind("if", 0) == 0 || head.rfind("else", 0) == 0 || head.rfind("for", 0) == 0 ||
                          head.rfind("while", 0) == 0 || head.rfind("do", 0) == 0 || head.rfind("switch", 0) == 0) &&
                         std::string(";{}").find(rest.back()) == std::string::npos;
        if (conditional == 0 && !under_header && !label && rest.rfind("if (", 0) != 0 && !stops && !has_return(rest) &&
            leaves(rest)) {
            std::fill(dirty.begin(), dirty.end(), false);
        } else {
            for (size_t i = 0; i < spills.size(); ++i) {
                const std::string& l = spills[i].local;
                if (dirty[i] || !mentions(rest, l)) continue;
                if (assigned(rest, l) || rest.find("&" + l) != std::string::npos ||
                    (spills[i].xmm && rest.find(l + ".") != std::string::npos))
                    dirty[i] = true;
            }
        }
        if (rest[0] == '}' && !blocks.empty()) {
            conditional -= blocks.back();
            blocks.pop_back();
        }
        if (rest.back() == '{') {
            blocks.push_back(rest != "{");
            conditional += blocks.back();
        }
    }
    if (!body.empty() && body.back() != '\n') out.pop_back();
    return out;
}

}  // namespace tarvex::lift
