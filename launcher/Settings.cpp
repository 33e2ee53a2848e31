#include "Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <vector>
#include <toml++/toml.h>

#include "PlainFile.h"
#include "ToolPaths.h"
#include "zr4rt/toml_depth.hpp"

struct Settings::Table {
    toml::table root;
};

namespace {

// A dotted section name walks nested tables; empty parts are dropped, so "" names the top level.
toml::table* findTable(toml::table& root, const QString& section, bool create) {
    toml::table* table = &root;
    for (const QString& part : section.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const std::string key = part.toStdString();
        if (toml::node* node = table->get(key); node && node->is_table()) {
            table = node->as_table();
            continue;
        }
        if (!create) return nullptr;
        auto [it, inserted] = table->insert_or_assign(key, toml::table{});
        table = it->second.as_table();
    }
    return table;
}

// A string value's text as it is: QString::fromStdString takes a leading U+FEFF for a byte-order mark
// and drops it, so text that begins with one (pasted from a file saved with a mark) would read back
// shorter than it was stored.
QString textOf(const std::string& text) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(text.data(), qsizetype(text.size())));
}

QVariant fromNode(const toml::node& node, const QVariant& fallback) {
    if (auto v = node.as_boolean()) return v->get();
    if (auto v = node.as_integer()) return QVariant::fromValue<qint64>(v->get());
    if (auto v = node.as_floating_point()) return v->get();
    if (auto v = node.as_string()) return textOf(v->get());
    if (auto array = node.as_array()) {
        QStringList list;
        for (const toml::node& element : *array)
            if (auto s = element.as_string()) list << textOf(s->get());
        return list;
    }
    return fallback;
}

// Whole numbers stay integers so that a slider stopping at 8 writes 8, not 8.0.
void storeDouble(toml::table& table, const std::string& key, double value) {
    if (std::isfinite(value) && std::fabs(value) < 1e15 && value == double(qint64(value)))
        table.insert_or_assign(key, int64_t(value));
    else
        table.insert_or_assign(key, value);
}

void storeStrings(toml::table& table, const std::string& key, const QStringList& list) {
    toml::array array;
    for (const QString& s : list) array.push_back(s.toStdString());
    table.insert_or_assign(key, std::move(array));
}

std::string formatTable(const toml::table& root, toml::format_flags flags) {
    std::ostringstream text;
    text << toml::toml_formatter(root, flags) << '\n';
    return text.str();
}

// Whether the text loads as the constructor loads a file, and when `same` is given, whether it gives
// back that table.
bool readsBack(const std::string& text, const toml::table* same = nullptr) {
    if (zr4rt::toml_keys_too_deep(text)) return false;
    try {
        const toml::table parsed = toml::parse(text);
        return same == nullptr || parsed == *same;
    } catch (const toml::parse_error&) {
        return false;
    }
}

// Whether some table or array lies more than `levels` levels down from `node` (which is level 1). Each key
// chain of a file is bounded, but chains add up: a dotted key under a dotted header, or in an inline table
// inside another, nests tables as deep as all of them together. Written back, such a table becomes one
// header longer than a file may have or inline tables nested past the parser's limit, and the writer's
// own recursion through tens of thousands of levels overflows the stack.
bool nestsDeeperThan(const toml::node& node, size_t levels) {
    if (const toml::table* table = node.as_table()) {
        if (levels == 0) return true;
        for (auto&& [key, value] : *table)
            if (nestsDeeperThan(value, levels - 1)) return true;
    } else if (const toml::array* array = node.as_array()) {
        if (levels == 0) return true;
        for (const toml::node& element : *array)
            if (nestsDeeperThan(element, levels - 1)) return true;
    }
    return false;
}

// toml++ writes a key made of bare-key characters and an apostrophe, a tab or a line break without
// quotes ("it's" = 1 comes out as it's = 1), which does not read back: a hand-edited file holding such a
// key could then never be saved again and every later change would be lost. Such keys are formatted
// under bare stand-in names, which are then replaced by the keys written as escaped basic strings.
bool keyNeedsOwnQuotes(std::string_view key) { return key.find_first_of("'\t\n") != std::string_view::npos; }

std::string basicString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default:
            if ((c >= 0 && c < 0x20) || c == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", unsigned(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + '"';
}

void renameOddKeys(toml::node& node, const std::string& prefix, std::vector<std::string>& keys) {
    if (toml::array* array = node.as_array()) {
        for (toml::node& element : *array) renameOddKeys(element, prefix, keys);
        return;
    }
    toml::table* table = node.as_table();
    if (!table) return;
    std::vector<std::string> odd;
    for (auto&& [key, value] : *table) {
        renameOddKeys(value, prefix, keys);
        if (keyNeedsOwnQuotes(key.str())) odd.emplace_back(key.str());
    }
    for (const std::string& key : odd) {
        const std::string standIn = prefix + std::to_string(keys.size()) + "-";
        keys.push_back(key);
        table->insert_or_assign(standIn, std::move(*table->get(key)));
        table->erase(key);
    }
}

// The table's text with every key that toml++ would write bare in error given quotes of our own; the
// stand-ins' prefix occurs nowhere in the text otherwise, so only they are replaced.
std::string formatQuotingOddKeys(const toml::table& root, toml::format_flags flags) {
    const std::string plain = formatTable(root, flags);
    std::string prefix;
    for (int n = 0; prefix.empty() || plain.find(prefix) != std::string::npos; ++n)
        prefix = "zr4-key" + std::to_string(n) + "-";
    toml::table renamed = root;
    std::vector<std::string> keys;
    renameOddKeys(renamed, prefix, keys);
    std::string text = formatTable(renamed, flags);
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string standIn = prefix + std::to_string(i) + "-";
        const std::string quoted = basicString(keys[i]);
        for (size_t at = text.find(standIn); at != std::string::npos; at = text.find(standIn, at + quoted.size()))
            text.replace(at, standIn.size(), quoted);
    }
    return text;
}

}  // namespace

Settings::Settings(QObject* parent) : QObject(parent), table_(std::make_unique<Table>()) {
    QFile file(filePath());
    if (!openPlainFile(file)) return;
    const QByteArray bytes = file.readAll();
    const std::string_view text(bytes.constData(), size_t(bytes.size()));
    bool parsed = false;
    // A read error part way (a failing disk) ends the text early, where a cut at a line's end still
    // parses: taken for the whole file, the next save would drop every setting after the cut.
    // QFile gives back what it read before the error without noting one, so the length tells.
    const bool wholeFileRead = file.error() == QFileDevice::NoError && bytes.size() == file.size();
    if (wholeFileRead && !zr4rt::toml_keys_too_deep(text)) {
        try {
            table_->root = toml::parse(text);
            // The top-level table and as many levels below it as one key chain may have.
            parsed = !nestsDeeperThan(table_->root, zr4rt::kMaxDottedParts + 1);
        } catch (const toml::parse_error&) {
        }
    }
    if (!parsed) {
        table_->root = toml::table{};
        keepUnparsedFile_ = true;
    }
}

Settings::~Settings() = default;

QString Settings::filePath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty()) config = ToolPaths::homeFolder() + QStringLiteral("/.config");
    return config + QStringLiteral("/zr4-native/settings.toml");
}

QString Settings::isoPath() const { return get(QStringLiteral("game"), QStringLiteral("iso_path")).toString(); }

void Settings::setIsoPath(const QString& path) {
    if (path == isoPath()) return;
    set(QStringLiteral("game"), QStringLiteral("iso_path"), path);
    emit isoPathChanged();
}

QVariant Settings::get(const QString& section, const QString& key, const QVariant& fallback) const {
    toml::table* table = findTable(table_->root, section, false);
    if (!table) return fallback;
    const toml::node* node = table->get(key.toStdString());
    return node ? fromNode(*node, fallback) : fallback;
}

QVariant Settings::get(const QString& section, const QString& key) const { return get(section, key, QVariant()); }

void Settings::set(const QString& section, const QString& key, const QVariant& value) {
    toml::table& table = *findTable(table_->root, section, true);
    const std::string name = key.toStdString();
    switch (value.typeId()) {
    case QMetaType::Bool:
        table.insert_or_assign(name, value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:  // 64 bits on this platform, a type apart from LongLong for the meta-type system
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        table.insert_or_assign(name, int64_t(value.toLongLong()));
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        storeDouble(table, name, value.toDouble());
        break;
    case QMetaType::QStringList:
        storeStrings(table, name, value.toStringList());
        break;
    case QMetaType::QVariantList:
        if (value.canConvert<QStringList>()) {
            storeStrings(table, name, value.toStringList());
            break;
        }
        [[fallthrough]];
    default:
        table.insert_or_assign(name, value.toString().toStdString());
        break;
    }
    save();
    emit changed(section, key);
}

void Settings::clearSection(const QString& section) {
    toml::table* table = findTable(table_->root, section, false);
    if (!table) return;
    table->clear();
    save();
    emit changed(section, QString());
}

void Settings::save() {
    const QString path = filePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return;
    // The formatter writes text with a newline as a multi-line literal string, which cannot hold three
    // single quotes (such a file would not read back and every setting in it would be lost) and drops a
    // newline right after its opening quotes. Text that does not read back as it was is written again
    // with escaped strings only, and then with the keys the formatter leaves bare in error quoted by us;
    // failing that, the file stays as it was.
    std::string bytes = formatTable(table_->root, toml::toml_formatter::default_flags);
    if (!readsBack(bytes, &table_->root)) {
        const toml::format_flags escaped = toml::toml_formatter::default_flags &
                                           ~toml::format_flags::allow_literal_strings &
                                           ~toml::format_flags::allow_multi_line_strings;
        // Each try must give the table back, not just parse: a key ending in a tab, written bare, parses
        // as the key without it.
        bytes = formatTable(table_->root, escaped);
        if (!readsBack(bytes, &table_->root)) bytes = formatQuotingOddKeys(table_->root, escaped);
        if (!readsBack(bytes, &table_->root)) return;
    }

    if (keepUnparsedFile_) {
        // A hand edit with a typo would otherwise vanish with every setting in it; keep it for the player.
        const QString bad = path + QStringLiteral(".bad");
        QFile::remove(bad);
        // A plain move: QFile::rename copies when the move fails, and on a full disk that copy can be cut
        // short (the flush at its close is not checked) after the file itself has been removed.
        if (QFile::exists(path) &&
            std::rename(QFile::encodeName(path).constData(), QFile::encodeName(bad).constData()) != 0)
            return;
        keepUnparsedFile_ = false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return;
    // A full disk can take part of the text: the write then comes back short, or, for text that waits
    // in the buffer, only the flush fails. The save file does not notice either on its own and would
    // put the cut text in place of the whole file, which then does not parse, so every setting in it
    // would be lost. The old file stays instead.
    if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.flush()) {
        file.cancelWriting();
        return;
    }
    file.commit();
}
