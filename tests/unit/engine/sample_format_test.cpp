/*
 * Tests the conversion of each RtAudio sample type to 32-bit float and the choice of a sample
 * format from a device's supported-format bit mask, along with the format names and which formats
 * count as supported.
 */
#include "audio/sample_format.hpp"

#include <gtest/gtest.h>
#include <rtaudio/RtAudio.h>

#include <cstdint>
#include <limits>

namespace {

using zinth::engine::audio::SampleFormat;
using zinth::engine::audio::to_f32;

// Signed 16-bit divides by 32768, so 16384 gives 0.5. Unsigned 16-bit is first centred on 32768,
// so 65535 gives 32767/32768. Signed 32-bit divides by 2^31, so 1<<30 gives 0.5 and the largest
// value rounds up to 1.0 in float.
TEST(SampleFormat, ConversionTable) {
    EXPECT_EQ(to_f32(0.25f), 0.25f);
    EXPECT_EQ(to_f32(std::int16_t{-32768}), -1.0f);
    EXPECT_EQ(to_f32(std::int16_t{16384}), 0.5f);
    EXPECT_EQ(to_f32(std::uint16_t{0}), -1.0f);
    EXPECT_EQ(to_f32(std::uint16_t{32768}), 0.0f);
    EXPECT_EQ(to_f32(std::uint16_t{65535}), 0.999969482421875f);
    EXPECT_EQ(to_f32(std::numeric_limits<std::int32_t>::max()), 1.0f);  // rounded in f32
    EXPECT_EQ(to_f32(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(to_f32(std::int32_t{1 << 30}), 0.5f);
}

// The expected choice is F32, then I32, then I16, whenever one of them is in the mask. Otherwise
// another native format comes back that is_supported refuses, here F64 and I24, with F64 taken
// over SINT8. An empty mask gives nullopt.
TEST(SampleFormat, FirstOfF32I32I16ElseTheRefusedNativeFormat) {
    using zinth::engine::audio::choose_sample_format;
    struct Case {
        unsigned long mask;
        std::optional<SampleFormat> chosen;
    };
    for (auto [mask, chosen] : {
             Case{RTAUDIO_SINT16 | RTAUDIO_SINT32 | RTAUDIO_FLOAT32 | RTAUDIO_FLOAT64, SampleFormat::F32},
             Case{RTAUDIO_SINT16 | RTAUDIO_SINT32 | RTAUDIO_SINT8, SampleFormat::I32},
             Case{RTAUDIO_SINT16 | RTAUDIO_SINT24, SampleFormat::I16},
             Case{RTAUDIO_FLOAT64 | RTAUDIO_SINT8, SampleFormat::F64},
             Case{RTAUDIO_SINT24, SampleFormat::I24},
             Case{0, std::nullopt},
         }) {
        // Streaming the mask names the failing case.
        EXPECT_EQ(choose_sample_format(mask), chosen) << mask;
    }
    EXPECT_EQ(upper_name(SampleFormat::F32), "F32");
    EXPECT_EQ(lower_name(SampleFormat::F64), "f64");
    EXPECT_FALSE(is_supported(SampleFormat::F64));
    EXPECT_TRUE(is_supported(SampleFormat::I16));
}

}  // namespace
