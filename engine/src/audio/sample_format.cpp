/*
 * Names each sample format for logs and error texts, and picks a device's stream format from
 * RtAudio's native-format bit mask by a fixed order of preference.
 */
#include "audio/sample_format.hpp"

#include <rtaudio/RtAudio.h>

#include <cctype>

namespace zinth::engine::audio {

std::string_view upper_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "F32";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I8: return "I8";
        case SampleFormat::I24: return "I24";
        case SampleFormat::F64: return "F64";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::string lower_name(SampleFormat format) {
    std::string name(upper_name(format));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::optional<SampleFormat> choose_sample_format(unsigned long native_formats) {
    static constexpr std::pair<RtAudioFormat, SampleFormat> PREFERENCE[] = {
        {RTAUDIO_FLOAT32, SampleFormat::F32}, {RTAUDIO_SINT32, SampleFormat::I32},
        {RTAUDIO_SINT16, SampleFormat::I16},  {RTAUDIO_FLOAT64, SampleFormat::F64},
        {RTAUDIO_SINT24, SampleFormat::I24},  {RTAUDIO_SINT8, SampleFormat::I8},
    };
    // Bits are tested in preference order, so a mask holding both SINT16 and FLOAT32 yields F32.
    for (auto [bit, format] : PREFERENCE)
        if (native_formats & bit) return format;
    return std::nullopt;
}

}  // namespace zinth::engine::audio
