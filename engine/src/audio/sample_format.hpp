#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Sample formats of the audio input and their conversion to f32 (nominally in [-1, 1]).
namespace zinth::engine::audio {

// The formats RtAudio can deliver; the stream is built for F32, I16 and I32.
enum class SampleFormat { F32, I16, I32, I8, I24, F64 };

// "F32", "I16", ...: the form the log shows.
std::string_view upper_name(SampleFormat format);
// "f32", "i16", ...: the form error texts show.
std::string lower_name(SampleFormat format);

// The stream's format for a device that supports the formats of an RtAudio bit mask natively:
// the first of F32, I32 and I16 it has, else the first other one it has (which the stream then
// refuses); none for an empty mask.
std::optional<SampleFormat> choose_sample_format(unsigned long native_formats);

// True for the formats the stream can be built with.
constexpr bool is_supported(SampleFormat format) {
    return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::I32;
}

constexpr float to_f32(float s) { return s; }
constexpr float to_f32(std::int16_t s) { return static_cast<float>(s) * 0x1p-15f; }
constexpr float to_f32(std::int32_t s) { return static_cast<float>(s) * 0x1p-31f; }
// Offset binary, 32768 being zero (for hosts that deliver unsigned 16-bit samples).
constexpr float to_f32(std::uint16_t s) { return static_cast<float>(static_cast<int>(s) - 32768) * 0x1p-15f; }

}  // namespace zinth::engine::audio
