/*
 * Lifts every function of the program on worker threads and writes the results into the output
 * folder: shard files, functions.c, symbols.tsv, report.json and cflags.txt. write_output drives
 * this. It checks the shard size, computes the flag liveness and call summaries the workers share,
 * and splits the functions into contiguous chunks. It then merges the texts and unimplemented
 * tallies in order, and only after that clears old generated files and writes new ones. Each file
 * goes through a uniquely named temporary that is renamed over the target. A worker that throws
 * ends the process with status 101.
 */
#include "emit/writer.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "addrlist.h"
#include "emit/report.h"
#include "emit/sources.h"
#include "lift/x87.h"

namespace tarvex::emit {

namespace fs = std::filesystem;

std::string emit_error_text(const EmitError& error) {
    if (const auto* io = std::get_if<IoError>(&error)) return io->path + ": " + io->error.message();
    if (std::holds_alternative<ShardSizeZero>(error)) return "shard size must be at least 1";
    if (const auto* many = std::get_if<TooManyShards>(&error))
        return std::to_string(many->needed) + " shards needed, at most " + std::to_string(kMaxShards) +
               "; use a larger shard size";
    // LiftFailed is the alternative left once the other three are handled.
    const auto& failed = std::get<LiftFailed>(error);
    char head[64];
    std::snprintf(head, sizeof head, "cannot lift function 0x%08x: ", failed.address);
    return head + check_error_text(failed.error);
}

bool is_generated_file_name(const std::string& name) {
    if (name == "functions.c" || name == "symbols.tsv" || name == "report.json" || name == "cflags.txt") return true;
    // Exactly shard_DDDD.c, twelve characters: shard_0042.c matches, shard_42.c and shard_10000.c
    // do not.
    if (name.size() != 12 || name.compare(0, 6, "shard_") != 0 || name.compare(10, 2, ".c") != 0) return false;
    for (size_t i = 6; i < 10; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

namespace {

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A name write_via_temp uses on its way to a generated file: NAME.PID.N.tmp.
bool is_generated_temp_name(const std::string& name) {
    // Example: report.json.1234.7.tmp strips to report.json.1234.7; the last dot gives N = 7, the
    // dot before it gives PID = 1234, and report.json must be a generated name.
    const std::string suffix = ".tmp";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const size_t last = stem.rfind('.');
    // When last is 0, rfind from last - 1 would start at npos and search the whole stem, so that
    // case is rejected first.
    if (last == std::string::npos || last == 0) return false;
    const size_t middle = stem.rfind('.', last - 1);
    if (middle == std::string::npos) return false;
    return all_digits(stem.substr(middle + 1, last - middle - 1)) && all_digits(stem.substr(last + 1)) &&
           is_generated_file_name(stem.substr(0, middle));
}

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

zr4::Result<std::monostate, EmitError> io_error(const std::string& path, std::error_code ec) {
    return zr4::err(EmitError(IoError{path, ec}));
}

zr4::Result<std::monostate, EmitError> remove_stale_files(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return io_error(dir, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return io_error(dir, ec);
        const std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        // Only generated names and their temporaries are deleted, so shards from an earlier run
        // with more shards don't linger and other files stay.
        if (!is_generated_file_name(name) && !is_generated_temp_name(name)) continue;
        const std::string path = it->path().string();
        struct stat st {};
        // Only regular files (through a symbolic link too); a folder of such a name is left alone.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // unlink removes a symbolic link itself, not the file it points to.
        if (::unlink(path.c_str()) != 0) return io_error(path, last_error());
    }
    // An increment error can end the loop before the check at its top, so ec is tested again here.
    if (ec) return io_error(dir, ec);
    return std::monostate{};
}

// Combined with the process ID, this counter gives each temporary a distinct name across threads
// and across concurrent runs.
std::atomic<uint64_t> g_temp_counter{0};

// Runs on the main thread after the join: a worker that ended by an exception stops the whole run.
[[noreturn]] void lift_thread_panicked(const std::string& what) {
    if (!what.empty()) std::fprintf(stderr, "internal error: %s\n", what.c_str());
    std::fprintf(stderr, "fatal: lift thread panicked\n");
    std::fflush(stderr);
    std::exit(101);
}

}  // namespace

zr4::Result<std::monostate, EmitError> write_via_temp(const std::string& target, const std::string& bytes) {
    const uint64_t n = g_temp_counter.fetch_add(1);
    // The temporary is the target plus a suffix, so it sits in the same folder and rename replaces
    // the target in one step: readers see either the old file or the whole new one.
    const std::string temp = target + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
    // The 0666 mode is reduced by the process umask.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_error(temp, last_error());
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes where it stopped and retries on
    // EINTR.
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec = last_error();
            ::close(fd);
            ::unlink(temp.c_str());
            return io_error(temp, ec);
        }
        done += static_cast<size_t>(w);
    }
    // close can report a write error the file system deferred, so its failure also discards the
    // temporary.
    if (::close(fd) != 0) {
        const std::error_code ec = last_error();
        ::unlink(temp.c_str());
        return io_error(temp, ec);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::error_code ec = last_error();
        ::unlink(temp.c_str());
        // A rename failure is reported against the target; the earlier failures are reported
        // against the temporary.
        return io_error(target, ec);
    }
    return std::monostate{};
}

size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may run on; hardware_concurrency is the
    // fallback, and 1 when that reports 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<size_t>(count);
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? hc : 1;
}

size_t lift_chunk_size(size_t functions, size_t processors) {
    if (processors == 0) processors = 1;
    // At least 64 functions per worker: 1000 functions on 8 processors want 16 workers, get 8,
    // chunk 125; 100 functions want 2 workers, chunk 50; 0 functions give chunk 1.
    const size_t wanted = std::max<size_t>(1, (functions + 63) / 64);
    const size_t workers = std::min(processors, wanted);
    return std::max<size_t>(1, (functions + workers - 1) / workers);
}

WorkerResult lift_job(const std::vector<const Function*>& chunk, const SharedLiftInputs& inputs) {
    // Each job copies the shared inputs into its own LiftContext, so the unimplemented tally it
    // collects belongs to that job and is handed back for merging.
    lift::LiftContext context;
    context.kernel_imports = inputs.context->kernel_imports;
    context.kernel_slots = inputs.context->kernel_slots;
    context.profile = inputs.context->profile;
    context.entry_live_in = inputs.entry_live_in;
    context.call_summaries = inputs.call_summaries;
    context.eh_continuations = inputs.context->eh_continuations;
    context.eh_frame_functions = inputs.context->eh_frame_functions;
    context.eh_catch_continuations = inputs.context->eh_catch_continuations;
    context.check_ret = inputs.context->check_ret;
    context.writable_data = inputs.context->writable_data;
    context.x87_empty_unseen = inputs.context->x87_empty_unseen;
    context.inline_leaves = inputs.context->inline_leaves;
    WorkerResult result;
    result.results.reserve(chunk.size());
    for (const Function* function : chunk)
        result.results.push_back(lift::lift_function(context, *inputs.program, *function));
    result.tally = std::move(context.unimpl);
    return result;
}

std::vector<WorkerResult> spawn_lift_workers(const std::vector<const Function*>& functions, size_t chunk_size,
                                             const SharedLiftInputs& inputs) {
    // Chunks are contiguous slices in function order, so reading results by index keeps that
    // order.
    std::vector<std::vector<const Function*>> chunks;
    for (size_t at = 0; at < functions.size(); at += chunk_size)
        chunks.emplace_back(functions.begin() + at, functions.begin() + std::min(functions.size(), at + chunk_size));
    // results and failures are sized before any thread starts and are never resized, so the
    // references the threads capture stay valid.
    std::vector<WorkerResult> results(chunks.size());
    std::vector<std::exception_ptr> failures(chunks.size());
    std::vector<std::thread> threads;
    threads.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        try {
            threads.emplace_back([&, i] {
                try {
                    results[i] = lift_job(chunks[i], inputs);
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        } catch (const std::system_error& e) {
            // The threads already started are joined before exiting, so none is still running
            // while exit shuts the process down.
            for (std::thread& t : threads) t.join();
            std::fprintf(stderr, "fatal: cannot start a lift thread: %s\n", e.what());
            std::exit(101);
        }
    }
    for (std::thread& t : threads) t.join();
    // Failures are examined in chunk order once every thread has ended, and the first one found
    // stops the run.
    for (const std::exception_ptr& failure : failures) {
        if (!failure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            lift_thread_panicked(e.what());
        } catch (...) {
            lift_thread_panicked("");
        }
    }
    return results;
}

zr4::Result<WriteSummary, EmitError> write_output(const Program& program, lift::LiftContext& context,
                                                  const std::string& out_dir, uint64_t shard_size) {
    // Checked first because the shard count below divides by it.
    if (shard_size == 0) return zr4::err(EmitError(ShardSizeZero{}));
    std::vector<const Function*> functions;
    std::vector<uint32_t> addresses;
    functions.reserve(program.functions.size());
    for (const auto& [entry, function] : program.functions) {
        functions.push_back(&function);
        addresses.push_back(entry);
    }
    const uint64_t n = functions.size();
    // Rounded up without forming n + shard_size - 1, which wraps for sizes near 2^64.
    const uint64_t shard_count = n / shard_size + (n % shard_size != 0);
    // Checked before any lifting. Example: 10 functions at shard size 4 give 2 + 1 = 3 shards; 0
    // functions give 0.
    if (shard_count > kMaxShards) return zr4::err(EmitError(TooManyShards{shard_count}));

    static const Profile kEmptyProfile;
    // Without a profile, an empty one is used, so name lookups and flag tests find nothing.
    const Profile& profile = context.profile ? *context.profile : kEmptyProfile;
    const FlagsLiveOutTest flags_live_out = [&profile](uint32_t address) {
        auto it = profile.functions.find(address);
        return it != profile.functions.end() && it->second.flags_live_out;
    };
    const EntryLiveIn entry_live_in = program_flags_liveness(program, flags_live_out);

    // Which registers each function returns unchanged, so callers keep them in locals across calls.
    const lift::CallSummaries summaries = lift::call_summaries(program, context);
    // Stored on the shared context before the workers start, since each lift_job copies it from
    // there.
    context.x87_empty_unseen = lift::x87_empty_registers_unseen(program, context.kernel_slots);
    const SharedLiftInputs inputs{&program, &context, &entry_live_in, &summaries};
    std::vector<WorkerResult> workers =
        spawn_lift_workers(functions, lift_chunk_size(functions.size(), available_processors()), inputs);

    std::vector<std::string> texts;
    texts.reserve(n);
    size_t index = 0;
    for (WorkerResult& worker : workers) {
        for (const auto& [name, count] : worker.tally) context.unimpl[name] += count;
        for (lift::LiftResult& result : worker.results) {
            // Results arrive in function order, so index walks addresses in step; the first
            // failure returns before the folder is created or touched.
            if (!result) return zr4::err(EmitError(LiftFailed{addresses[index], result.error()}));
            texts.push_back(std::move(*result));
            ++index;
        }
    }

    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec || !fs::is_directory(out_dir)) {
        // If the path exists as something other than a folder and no error was set,
        // not_a_directory is reported.
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return zr4::err(EmitError(IoError{out_dir, ec}));
    }
    // Old generated files are removed only after every function lifted.
    if (auto removed = remove_stale_files(out_dir); !removed) return zr4::err(std::move(removed.error()));

    const fs::path dir(out_dir);
    auto write = [&dir](const std::string& name, const std::string& bytes) {
        return write_via_temp((dir / name).string(), bytes);
    };
    for (uint64_t shard = 0; shard < shard_count; ++shard) {
        const uint64_t first = shard * shard_size;
        // last adds what remains, capped at shard_size, so first + shard_size is never formed past
        // n.
        const uint64_t last = first + std::min(n - first, shard_size);
        std::vector<const Function*> members(functions.begin() + first, functions.begin() + last);
        std::vector<const std::string*> member_texts;
        for (uint64_t i = first; i < last; ++i) member_texts.push_back(&texts[i]);
        if (auto written = write(shard_file_name(shard), shard_text(members, member_texts, program)); !written)
            return zr4::err(std::move(written.error()));
    }
    // The shard texts are no longer needed, and freeing them before building the other files
    // lowers peak memory.
    texts.clear();
    texts.shrink_to_fit();
    if (auto written = write("functions.c", functions_c_text(addresses, context.eh_continuations)); !written)
        return zr4::err(std::move(written.error()));
    if (auto written = write("symbols.tsv", symbols_text(addresses, profile)); !written)
        return zr4::err(std::move(written.error()));

    // Copied once so the report and the summary carry the same tally.
    const lift::UnimplTally tally = context.unimpl;

    CheckResults hits = run_checks(program, entry_live_in, flags_live_out);
    // Fallthrough-split hits at exception-handling continuations are dropped before allow
    // matching, so they count neither as hits nor as unallowed or stale.
    drop_continuation_hits(hits[kCheckFallthroughSplits], context.eh_continuations);
    const AllowSet allow = allow_set(profile.allow);
    const CheckResults not_covered = not_covered_hits(hits, allow);
    const std::vector<AllowPair> stale = stale_allow_entries(hits, allow);

    const Report report =
        build_report(program, context.kernel_slots, tally, profile.xbe_sha1, hits, not_covered, stale, shard_count);
    // serialize_report ends without a newline, so one is added here.
    if (auto written = write("report.json", serialize_report(report) + "\n"); !written)
        return zr4::err(std::move(written.error()));
    if (auto written = write("cflags.txt", join_lines(generated_cflags())); !written)
        return zr4::err(std::move(written.error()));

    WriteSummary summary;
    for (const auto& [check, address] : stale) summary.stale_allows.push_back({check, address});
    summary.functions = n;
    summary.shards = shard_count;
    summary.unimpl = tally;
    // The summary keeps only checks with uncovered addresses, while the report lists every check
    // name.
    for (const auto& [check, addresses_of_check] : not_covered)
        if (!addresses_of_check.empty()) summary.unallowed[check] = addresses_of_check;
    return summary;
}

}  // namespace tarvex::emit
