/*
 * Keeps ffprobe answers between scans in one file per media folder, keyed by file name and checked
 * against the file's size and modification time. load reads the whole file and returns an empty
 * cache for any missing, unreadable, foreign-header or malformed content. A single bad entry drops
 * every entry. save writes every entry to a ".tmp" file beside the target and renames it over the
 * target. find returns an entry only when the stored version equals the one given, so a changed
 * file is probed again.
 */
#include "media/probe_cache.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace zinth::engine::media {
namespace {

namespace fs = std::filesystem;

// One entry is a line of six numbers, then the name and the answer text by their lengths, then
// a line break: any byte may stand in a name or an answer. The number in the header is that of
// the answers' form: a cache of an older form (answers on the first video stream alone, without
// rotation, pixel shape or dispositions) is dropped whole, and its files are probed again.
constexpr std::string_view HEADER = "zinth media probe cache 2\n";

std::string os_error() { return std::error_code(errno, std::generic_category()).message(); }

std::optional<std::string> read_all(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // A read interrupted by a signal is retried. A read of 0 ends the file, and any other
        // failure gives no bytes at all.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return bytes;
        }
    }
}

// Reads "{number} " or "{number}\n" from the front of `text`.
template <class Number>
bool take_number(std::string_view& text, Number& value, char separator) {
    // The number must be followed at once by `separator`: "12 rest" gives 12 and leaves "rest". A
    // leading space, a sign or a missing separator fails.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + text.size() || *end != separator) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

bool take_bytes(std::string_view& text, std::size_t count, std::string& out) {
    // Refuses a length longer than the remaining text, so a truncated file fails instead of
    // reading past its end.
    if (count > text.size()) return false;
    out.assign(text.substr(0, count));
    text.remove_prefix(count);
    return true;
}

}  // namespace

fs::path ProbeCache::path_in(const fs::path& media_folder) { return media_folder / ".probe-cache"; }

ProbeCache ProbeCache::load(const fs::path& file) {
    auto bytes = read_all(file);
    if (!bytes || !bytes->starts_with(HEADER)) return {};
    std::string_view text(*bytes);
    text.remove_prefix(HEADER.size());
    ProbeCache cache;
    while (!text.empty()) {
        CachedProbe entry;
        unsigned accepted = 0, failed = 0;
        std::size_t name_size = 0, text_size = 0;
        std::string name;
        // Each entry, e.g. "1048576 42 1 0 5 2\na.mp4{}\n", holds the size, the modified time, the
        // accepted flag, the thumbnail flag, then the name and answer lengths. The name and answer
        // bytes follow, then a line break. Flags other than 0 or 1 reject the file.
        if (!take_number(text, entry.version.size, ' ') || !take_number(text, entry.version.modified_ns, ' ') ||
            !take_number(text, accepted, ' ') || !take_number(text, failed, ' ') || !take_number(text, name_size, ' ') ||
            !take_number(text, text_size, '\n') || accepted > 1 || failed > 1 || !take_bytes(text, name_size, name) ||
            !take_bytes(text, text_size, entry.answer.text) || !text.starts_with('\n')) {
            return {};
        }
        text.remove_prefix(1);
        entry.answer.accepted = accepted == 1;
        entry.thumbnail_failed = failed == 1;
        // A repeated name keeps its last entry.
        cache.entries_[std::move(name)] = std::move(entry);
    }
    return cache;
}

Result<void> ProbeCache::save(const fs::path& file) const {
    std::string bytes(HEADER);
    for (const auto& [name, entry] : entries_) {
        // Lengths rather than delimiters frame the name and text, so line breaks inside them
        // survive a round trip.
        bytes += std::to_string(entry.version.size) + ' ' + std::to_string(entry.version.modified_ns) + ' ' +
                 (entry.answer.accepted ? '1' : '0') + ' ' + (entry.thumbnail_failed ? '1' : '0') + ' ' +
                 std::to_string(name.size()) + ' ' + std::to_string(entry.answer.text.size()) + '\n';
        bytes += name;
        bytes += entry.answer.text;
        bytes += '\n';
    }
    fs::path temporary = file;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error());
    std::string_view rest(bytes);
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        // Partial writes continue from where they stopped; an interrupted write is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::string error = os_error();
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail(error);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Renaming only after a successful close leaves the previous cache in place whenever writing
    // fails, and the temporary file is removed.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
        std::string error = os_error();
        ::unlink(temporary.c_str());
        return fail(error);
    }
    return ok();
}

const CachedProbe* ProbeCache::find(const std::string& name, const FileVersion& version) const {
    auto it = entries_.find(name);
    // An entry whose size or modification time differs counts as missing.
    if (it == entries_.end() || it->second.version != version) return nullptr;
    return &it->second;
}

}  // namespace zinth::engine::media
