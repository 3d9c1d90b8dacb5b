#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "media/thumbnail.hpp"
#include "zinth/protocol/metrics.hpp"

// The media folder ("Media" in the data directory, thumbnails in ".thumbnails") and the clip list
// that every copy of the library shares, kept sorted by the lower-cased clip names.
namespace zinth::engine::media {

// An accepted upload: the clip's id, its sanitized file name and where the file goes.
struct PendingImport {
    std::string id;
    std::string name;
    std::filesystem::path path;
};

class MediaLibrary {
public:
    // Creates the folders, removes stale uploads and scans the folder once (see rescan for a
    // stop requested on `stop`).
    static Result<MediaLibrary> open(const std::filesystem::path& data_dir, const std::stop_token& stop = {});

    // A folder that could not be created: the step's context text and the system's error (kept as
    // an error_code, not an Error, since the import answers with the code).
    struct FolderFailure {
        std::string context;
        std::error_code error;
    };
    // Creates the media folder and its ".thumbnails" where missing (open, and every import, since
    // the folder may have been removed while the engine runs).
    std::optional<FolderFailure> create_folders() const;

    // Rebuilds the list from the folder, probing (and thumbnailing) every supported file. A stop
    // requested on `stop` ends the scan at once, its tools killed: the probe cache keeps what
    // was finished, so that the next scan does not ask again, and the list is left as it was.
    void rescan(const std::stop_token& stop = {});

    Result<PendingImport> prepare_import(std::string_view upload_name) const;
    // Puts the clip into the list, replacing every clip with the same id.
    void finish_import(const protocol::MediaClip& clip);

    // The first clip in list order whose id equals `id` byte for byte.
    std::optional<protocol::MediaClip> find(std::string_view id) const;
    std::vector<protocol::MediaClip> clips() const;
    // Whether a media file in the folder carries this clip id, whether or not it could be probed.
    bool holds_file_of(std::string_view id) const;

    // Makes the clip's thumbnail from the video stream at position `stream` unless something
    // exists at its path, and logs a failure.
    ThumbnailResult ensure_thumbnail(const protocol::MediaClip& clip, std::size_t stream,
                                     std::chrono::milliseconds deadline = thumbnail_deadline()) const;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path thumbnail_dir() const { return root_ / ".thumbnails"; }

private:
    struct ClipList {
        mutable std::shared_mutex lock;
        std::vector<protocol::MediaClip> clips;
    };

    explicit MediaLibrary(std::filesystem::path root);

    std::filesystem::path root_;
    std::shared_ptr<ClipList> clip_list_;
};

// Removes ".*.upload" files left over from interrupted imports; never fails.
void cleanup_stale_uploads(const std::filesystem::path& folder);

// True for the video extensions the library takes, compared without ASCII case.
bool is_supported_media(const std::filesystem::path& path);

// The longest file name the file systems take, in bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

// The last component of a slash-separated path ("." dropped; none for "..", "", "/", ".").
// None needs no reason: the import answers every such name with one text.
std::optional<std::string> file_name_of(std::string_view path);

// The library order: stable, by names lower-cased with the full Unicode mapping.
void sort_clips(std::vector<protocol::MediaClip>& clips);

// Seconds in plain decimal, shortest round-trip, never with an exponent ("0", "2.25").
std::string plain_decimal(double seconds);

}  // namespace zinth::engine::media
