#include "media/library.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <mutex>
#include <numeric>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "media/log_target.hpp"
#include "media/parallel_scan.hpp"
#include "media/probe.hpp"
#include "media/probe_cache.hpp"

namespace zinth::engine::media {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return unicode::lossy_utf8(path.native()); }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The entries of a folder in listing order, skipping entries that cannot be read. None when
// the folder itself cannot be listed.
Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    std::vector<fs::path> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename());
    }
    return names;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The folder's entries that the library takes: regular files (links followed) with a supported
// extension and a UTF-8 name. This passes over ".thumbnails" and upload leftovers.
std::vector<fs::path> media_files(const fs::path& root, const std::vector<fs::path>& names) {
    std::vector<fs::path> files;
    for (const fs::path& entry : names) {
        fs::path path = root / entry;
        if (is_file(path) && is_supported_media(path) && unicode::is_valid_utf8(entry.native()))
            files.push_back(std::move(path));
    }
    return files;
}

// A file name splits at its first "--" into clip id and name; without one, both are the name.
std::pair<std::string, std::string> id_and_name(const std::string& file_name) {
    std::size_t split = file_name.find("--");
    if (split == std::string::npos) return {file_name, file_name};
    return {file_name.substr(0, split), file_name.substr(split + 2)};
}

std::string hex(unsigned __int128 n) {
    std::string digits;
    do {
        digits += "0123456789abcdef"[static_cast<unsigned>(n & 0xF)];
        n >>= 4;
    } while (n != 0);
    return {digits.rbegin(), digits.rend()};
}

bool keeps_in_upload_name(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Every character (a UTF-8 sequence, or one maximal invalid sequence) outside [A-Za-z0-9._-]
// becomes one underscore.
std::string sanitize(std::string_view name) {
    std::string out;
    std::string lossy = unicode::lossy_utf8(name);
    for (std::size_t i = 0; i < lossy.size();) {
        auto b = static_cast<unsigned char>(lossy[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        out += (len == 1 && keeps_in_upload_name(b)) ? static_cast<char>(b) : '_';
        i += len;
    }
    return out;
}

// Cuts the part before the extension so that the name takes at most `limit` bytes, at a UTF-8
// character boundary. The name has an extension (it passed is_supported_media).
std::string shorten_keeping_extension(std::string name, std::size_t limit) {
    if (name.size() <= limit) return name;
    const std::size_t dot = name.rfind('.');
    const std::string extension = name.substr(dot);
    std::size_t keep = std::min(dot, limit - extension.size());
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + extension;
}

}  // namespace

std::optional<std::string> file_name_of(std::string_view path) {
    std::string_view last;
    bool any = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            last = component;
            any = true;
        }
        start = end + 1;
    }
    if (!any || last == "..") return std::nullopt;
    return std::string(last);
}

bool is_supported_media(const fs::path& path) {
    auto name = file_name_of(path.native());
    if (!name) return false;
    std::size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string extension = name->substr(dot + 1);
    if (extension.empty() || !unicode::is_valid_utf8(extension)) return false;
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (std::string_view supported : {"mp4", "mov", "mkv", "m4v", "avi", "webm"}) {
        if (extension == supported) return true;
    }
    return false;
}

void sort_clips(std::vector<protocol::MediaClip>& clips) {
    std::vector<std::string> keys;
    keys.reserve(clips.size());
    for (const auto& clip : clips) keys.push_back(unicode::to_lower(clip.name));
    std::vector<std::size_t> order(clips.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<protocol::MediaClip> sorted;
    sorted.reserve(clips.size());
    for (std::size_t i : order) sorted.push_back(std::move(clips[i]));
    clips = std::move(sorted);
}

std::string plain_decimal(double seconds) {
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

void cleanup_stale_uploads(const fs::path& folder) {
    auto names = list_folder(folder);
    if (!names) return;
    for (const fs::path& name : *names) {
        const std::string& text = name.native();
        fs::path path = folder / name;
        if (!is_file(path) || !unicode::is_valid_utf8(text) || text.size() < 7 ||
            text.front() != '.' || !ends_with(text, ".upload")) {
            continue;
        }
        std::error_code ec;
        if (!fs::remove(path, ec) && ec) {
            log::warn(LOG_TARGET, "could not remove stale media upload",
                      {{"error", ec.message()}, {"path", path_text(path)}});
        }
    }
}

MediaLibrary::MediaLibrary(fs::path root)
    : root_(std::move(root)), clip_list_(std::make_shared<ClipList>()) {}

Result<MediaLibrary> MediaLibrary::open(const fs::path& data_dir, const std::stop_token& stop) {
    MediaLibrary library(data_dir / "Media");
    if (auto failed = library.create_folders())
        return fail(Error(failed->error.message()).context(failed->context).context("open media library"));
    cleanup_stale_uploads(library.root_);
    library.rescan(stop);
    return library;
}

std::optional<MediaLibrary::FolderFailure> MediaLibrary::create_folders() const {
    std::error_code ec;
    fs::create_directories(root_, ec);
    if (ec) return FolderFailure{"create " + path_text(root_), ec};
    fs::create_directories(root_ / ".thumbnails", ec);
    if (ec) return FolderFailure{"create thumbnail directory in " + path_text(root_), ec};
    return std::nullopt;
}

namespace {

// One file of the scan and everything learnt about it, in the folder's listing order.
struct ScannedFile {
    fs::path path;
    std::string file_name;
    std::string id;
    std::string name;
    std::optional<FileVersion> version;  // none when the file could not be looked at again
    std::optional<ProbeAnswer> answer;   // what ffprobe said, now or at an earlier start
    Result<protocol::MediaClip> clip = fail("not probed");
    ThumbnailResult thumbnail;
    bool thumbnail_failed_before = false;  // an earlier start could not make it: not tried again
};

std::optional<FileVersion> version_of(const fs::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileVersion{static_cast<std::uint64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

void probe_file(ScannedFile& file, const ProbeCache& cache, const std::stop_token& stop) {
    const CachedProbe* cached = file.version ? cache.find(file.file_name, *file.version) : nullptr;
    if (cached) {
        file.answer = cached->answer;
        file.thumbnail_failed_before = cached->thumbnail_failed;
    } else {
        auto asked = ask_ffprobe(file.path, file.name, probe_deadline(), stop);
        // Only the tool's own verdict is kept: a tool that could not start, did not answer in
        // time or was stopped is asked again at the next start.
        if (!asked) {
            file.clip = fail(std::move(asked.error()));
            return;
        }
        file.answer = std::move(*asked);
    }
    file.clip = clip_from_answer(*file.answer, file.path, file.id, file.name);
}

// Files that share an id share its thumbnail: they are tried in listing order until one made
// it, as one after the other.
void thumbnail_group(const fs::path& thumbnail_dir, const std::vector<ScannedFile*>& group,
                     const std::stop_token& stop) {
    bool made = false;
    for (ScannedFile* file : group) {
        if (made) {
            file->thumbnail = {ThumbnailResult::Outcome::Existing, {}};
            continue;
        }
        if (file->thumbnail_failed_before) {
            file->thumbnail = thumbnail_exists(thumbnail_dir, file->id)
                                  ? ThumbnailResult{ThumbnailResult::Outcome::Existing, {}}
                                  : ThumbnailResult{ThumbnailResult::Outcome::Failed, {}};
        } else {
            file->thumbnail =
                make_thumbnail(thumbnail_dir, *file->clip, chosen_stream(*file->answer), thumbnail_deadline(), stop);
        }
        made = file->thumbnail.exists();
    }
}

}  // namespace

// The serial scan's result, found on every core: each file is probed (or its answer taken from
// the cache of the last start) and each clip thumbnailed, and the list, the warnings and their
// order are those of probing and thumbnailing the files one after the other in listing order.
void MediaLibrary::rescan(const std::stop_token& stop) {
    auto names = list_folder(root_);
    if (!names) {
        log::warn(LOG_TARGET, "could not scan media library",
                  {{"error", names.error().what()}, {"path", path_text(root_)}});
        return;
    }
    std::vector<ScannedFile> files;
    for (fs::path& path : media_files(root_, *names)) {
        ScannedFile file;
        file.file_name = path.filename().native();
        std::tie(file.id, file.name) = id_and_name(file.file_name);
        file.version = version_of(path);
        file.path = std::move(path);
        files.push_back(std::move(file));
    }
    const fs::path cache_file = ProbeCache::path_in(root_);
    const ProbeCache cache = ProbeCache::load(cache_file);
    ScanProgress progress(files.size());

    // Files that share an id share its thumbnail: they wait for the probes and then take their
    // turns. Every other file is probed and thumbnailed in one go.
    std::map<std::string, std::size_t> files_of_id;
    for (const ScannedFile& file : files) ++files_of_id[file.id];
    const fs::path thumbnails = thumbnail_dir();
    for_each_in_parallel(
        files.size(),
        [&](std::size_t i) {
            ScannedFile& file = files[i];
            probe_file(file, cache, stop);
            if (file.clip && files_of_id[file.id] > 1) return;
            if (file.clip) thumbnail_group(thumbnails, {&file}, stop);
            progress.file_done();
        },
        progress, stop);

    std::vector<std::vector<ScannedFile*>> groups;
    std::map<std::string, std::size_t> group_of_id;
    for (ScannedFile& file : files) {
        if (!file.clip || files_of_id[file.id] == 1) continue;
        auto [it, added] = group_of_id.try_emplace(file.id, groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(&file);
    }
    for_each_in_parallel(
        groups.size(),
        [&](std::size_t g) {
            thumbnail_group(thumbnails, groups[g], stop);
            progress.file_done(groups[g].size());
        },
        progress, stop);

    // A scan cut short keeps the earlier answers of the files it did not reach.
    ProbeCache remembered;
    for (const ScannedFile& file : files) {
        if (!file.version) continue;
        if (file.answer) {
            bool failed = file.clip && (file.thumbnail_failed_before ||
                                        (file.thumbnail.outcome == ThumbnailResult::Outcome::Failed));
            remembered.put(file.file_name, CachedProbe{*file.version, *file.answer, failed});
        } else if (const CachedProbe* earlier = cache.find(file.file_name, *file.version)) {
            remembered.put(file.file_name, *earlier);
        }
    }
    if (!(remembered == cache)) {
        if (auto saved = remembered.save(cache_file); !saved)
            log::warn(LOG_TARGET, "could not save media probe cache",
                      {{"error", saved.error().what()}, {"path", path_text(cache_file)}});
    }
    if (stop.stop_requested()) {
        log::info(LOG_TARGET, "media scan stopped", {{"total", files.size()}});
        return;
    }

    std::vector<protocol::MediaClip> found;
    for (ScannedFile& file : files) {
        if (!file.clip) {
            log::warn(LOG_TARGET, "ignored unreadable media",
                      {{"error", file.clip.error().what()}, {"path", path_text(file.path)}});
            continue;
        }
        if (!file.thumbnail_failed_before) log_thumbnail_result(file.thumbnail, *file.clip);
        // A clip without a thumbnail gets no address that would never answer.
        if (!file.thumbnail.exists()) file.clip->thumbnail_url.clear();
        found.push_back(std::move(*file.clip));
    }

    sort_clips(found);
    std::unique_lock lock(clip_list_->lock);
    clip_list_->clips.swap(found);
}

Result<PendingImport> MediaLibrary::prepare_import(std::string_view upload_name) const {
    auto file_name = file_name_of(upload_name);
    if (!file_name) return fail("media file name is invalid");
    std::string name = sanitize(*file_name);
    if (name.empty() || name.front() == '.') return fail("media file name is invalid");
    if (!is_supported_media(name)) return fail("unsupported media format");

    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) {
        return fail(Error("the clock reads a time before 1970-01-01T00:00:00Z")
                        .context("system clock before unix epoch"));
    }
    auto nanos = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    PendingImport pending;
    pending.id = "clip-" + hex(nanos);
    // The upload streams to ".{id}--{name}.upload", the longest name of the import.
    const std::size_t longest = MAX_FILE_NAME_BYTES - pending.id.size() - std::string_view(".--.upload").size();
    name = shorten_keeping_extension(std::move(name), longest);
    pending.path = root_ / (pending.id + "--" + name);
    pending.name = std::move(name);
    return pending;
}

void MediaLibrary::finish_import(const protocol::MediaClip& clip) {
    std::unique_lock lock(clip_list_->lock);
    auto& clips = clip_list_->clips;
    std::erase_if(clips, [&](const protocol::MediaClip& c) { return c.id == clip.id; });
    clips.push_back(clip);
    sort_clips(clips);
}

std::optional<protocol::MediaClip> MediaLibrary::find(std::string_view id) const {
    std::shared_lock lock(clip_list_->lock);
    for (const auto& clip : clip_list_->clips) {
        if (clip.id == id) return clip;
    }
    return std::nullopt;
}

std::vector<protocol::MediaClip> MediaLibrary::clips() const {
    std::shared_lock lock(clip_list_->lock);
    return clip_list_->clips;
}

bool MediaLibrary::holds_file_of(std::string_view id) const {
    auto names = list_folder(root_);
    if (!names) return false;
    for (const fs::path& path : media_files(root_, *names))
        if (id_and_name(path.filename().native()).first == id) return true;
    return false;
}

ThumbnailResult MediaLibrary::ensure_thumbnail(const protocol::MediaClip& clip, std::size_t stream,
                                              std::chrono::milliseconds deadline) const {
    ThumbnailResult result = make_thumbnail(thumbnail_dir(), clip, stream, deadline);
    log_thumbnail_result(result, clip);
    return result;
}

}  // namespace zinth::engine::media
