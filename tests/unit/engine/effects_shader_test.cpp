// The effect chain shader on the test GPU against the CPU formulas: every effect kind, every
// modulation source, and the cases that leave the image unchanged or pin its values.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "effects_frag.spv.h"
#include "shader_pass.hpp"
#include "shader_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

namespace {

using zinth::test::ShaderPass;
using zinth::test::draw_pass;
using zinth::test::expect_close;
using zinth::test::spirv;
using namespace zinth::test::shader_ref;

// Every input and output image has this size; frame_for writes it into the uniforms so the shader
// and the CPU formulas see the same resolution.
constexpr int WIDTH = 48;
constexpr int HEIGHT = 27;

// A smooth, colourful input with bright (above 1) and transparent parts.
const Image& input_image() {
    // Built once, on the first call, and rounded to half floats so the GPU texture and the CPU
    // reference start from identical values. Red peaks at 0.55 + 0.6 = 1.15, above 1, and alpha
    // rises linearly from 0.3 at x = 0 to 1.0 at x = 47.
    static const Image image = to_half(render(WIDTH, HEIGHT, [](int x, int y) {
        float fx = static_cast<float>(x);
        float fy = static_cast<float>(y);
        return V4{0.55f + 0.6f * std::sin(fx * 0.21f + fy * 0.05f), 0.5f + 0.45f * std::cos(fy * 0.27f - fx * 0.08f),
                  0.45f + 0.4f * std::sin((fx + fy) * 0.13f + 1.0f), 0.3f + 0.7f * fx / static_cast<float>(WIDTH - 1)};
    }));
    return image;
}

// t goes in the first lane of time_resolution, and speed and beat phase in the last two lanes of
// mix_transport. The four audio values are fixed and non-zero, so audio-driven modulation sources
// give the formulas something to work on.
Uniforms frame_for(float t, float speed, float beat_phase) {
    Uniforms u;
    u.time_resolution = {t, WIDTH, HEIGHT, 1.0f};
    u.mix_transport = {0.5f, 0.8f, speed, beat_phase};
    u.audio = {0.42f, 0.31f, 0.55f, 0.37f};
    return u;
}

// The slot n = 4 x layer + k, set up as the renderer writes it.
void set_slot(Uniforms& u, int n, float code, float amount, float parameter, float modulation = 0.0f,
              float modulation_amount = 0.0f, float enabled = 1.0f) {
    // Lane order in effect_controls is code, enabled, amount, parameter, which is not the argument
    // order. The last two lanes of effect_modulation stay zero.
    u.effect_controls[static_cast<std::size_t>(n)] = {code, enabled, amount, parameter};
    u.effect_modulation[static_cast<std::size_t>(n)] = {modulation, modulation_amount, 0.0f, 0.0f};
}

// One full-size draw of the effect shader over the given input, with the slot number passed as the
// instance. The folded test below adds 32 per folded slot on top of it.
Image gpu_effect(const Uniforms& u, int n, const Image& input = input_image()) {
    ShaderPass pass;
    pass.fragment = spirv(effects_frag_spv);
    pass.uniforms = &u;
    pass.textures = {&input};
    pass.instance = static_cast<std::uint32_t>(n);
    pass.width = input.width;
    pass.height = input.height;
    return draw_pass(pass);
}

Image cpu_effect(const Uniforms& u, int n, const Image& input = input_image()) {
    // The CPU formula runs per pixel and its result is rounded to half floats like the GPU side,
    // so both carry the same quantisation.
    return to_half(render(input.width, input.height, [&](int x, int y) { return effect_pixel(u, n, x, y, input); }));
}

// Block edges, steps and hashed grain are discontinuous; a formula error shows on far more
// than 1 % of the pixels.
void expect_matches(const Image& gpu, const Image& cpu, const std::string& what) {
    // Per-pixel tolerance is 3e-3 absolute and 4e-3 relative. Up to 1 % of the pixels may stray,
    // which covers those sitting on a discontinuity where a tiny coordinate difference flips the
    // result.
    expect_close(gpu, cpu, {.absolute = 3e-3f, .relative = 4e-3f, .stray_fraction = 0.01}, what);
}

void expect_unchanged(const Image& gpu, const std::string& what) {
    // No stray allowance here: any differing pixel fails the test.
    Comparison c = compare(gpu, input_image(), 1e-5f, 1e-3f);
    EXPECT_EQ(c.mismatched, 0) << what << "\n" << c.first_mismatches;
}

struct EffectCase {
    const char* name;
    float code;
    float amount;
    float parameter;
};

class Effect : public ::testing::TestWithParam<EffectCase> {};

TEST_P(Effect, MatchesReference) {
    const EffectCase& c = GetParam();
    // Layer 2, slot 1; the clock, speed and beat phase move the time-driven effects.
    Uniforms u = frame_for(12.3f, 1.3f, 0.12f);
    // Slot 9 is layer 2, slot 1 (4 x 2 + 1). No modulation is set, so only code, amount and
    // parameter vary between cases.
    set_slot(u, 9, c.code, c.amount, c.parameter);
    expect_matches(gpu_effect(u, 9), cpu_effect(u, 9), c.name);
}

// Codes 11 and 22 each appear twice, with parameters on either side of 0.5 and named for the two
// directions. The last two cases use codes that are not whole, so the shader and the reference
// must treat 6.4 and 24.6 alike.
INSTANTIATE_TEST_SUITE_P(
    AllKinds, Effect,
    ::testing::Values(EffectCase{"brightness", 1, 0.7f, 0.6f}, EffectCase{"contrast", 2, 0.8f, 0.9f},
                      EffectCase{"saturation", 3, 1.0f, 0.9f}, EffectCase{"hue_shift", 4, 0.6f, 0.8f},
                      EffectCase{"invert", 5, 0.5f, 0.0f}, EffectCase{"posterize", 6, 1.0f, 0.3f},
                      EffectCase{"threshold", 7, 0.9f, 0.45f}, EffectCase{"solarize", 8, 0.7f, 0.35f},
                      EffectCase{"pixelate", 9, 0.6f, 0.4f}, EffectCase{"kaleidoscope", 10, 0.8f, 0.5f},
                      EffectCase{"mirror_left_right", 11, 0.9f, 0.2f}, EffectCase{"mirror_top_bottom", 11, 0.9f, 0.8f},
                      EffectCase{"wave", 12, 0.7f, 0.5f}, EffectCase{"twist", 13, 0.8f, 0.6f},
                      EffectCase{"chromatic", 14, 1.0f, 1.0f}, EffectCase{"vignette", 15, 1.0f, 0.8f},
                      EffectCase{"strobe", 16, 1.0f, 0.5f}, EffectCase{"scanlines", 17, 0.8f, 0.3f},
                      EffectCase{"noise", 18, 0.9f, 0.6f}, EffectCase{"rgb_split", 19, 0.8f, 0.7f},
                      EffectCase{"zoom_pulse", 20, 1.0f, 0.8f}, EffectCase{"rotate", 21, 0.7f, 0.8f},
                      EffectCase{"flip_horizontal", 22, 1.0f, 0.3f}, EffectCase{"flip_vertical", 22, 0.6f, 0.9f},
                      EffectCase{"edge_glow", 23, 0.9f, 0.5f}, EffectCase{"luma_key", 24, 1.0f, 0.4f},
                      EffectCase{"code_near_row", 6.4f, 1.0f, 0.3f}, EffectCase{"code_beyond_rows", 24.6f, 1.0f, 0.5f}),
    [](const ::testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

TEST(EffectsShader, EveryModulationSourceDrivesTheAmount) {
    // Brightness at full gain; the modulated amount decides how much of it shows.
    for (float source = 0.0f; source <= 10.0f; source += 1.0f) {
        Uniforms u = frame_for(7.7f, 0.9f, 0.35f);
        set_slot(u, 5, 1.0f, 0.2f, 1.0f, source, 0.6f);
        expect_matches(gpu_effect(u, 5), cpu_effect(u, 5), "modulation source " + std::to_string(source));
    }
    // A negative modulation lowers the amount; the sum stays within [0, 1].
    Uniforms u = frame_for(7.7f, 0.9f, 0.0f);
    // Source 1 with gain -0.4 lowers a base amount of 1.0; both sides must agree on the reduced
    // result.
    set_slot(u, 5, 1.0f, 1.0f, 1.0f, 1.0f, -0.4f);
    expect_matches(gpu_effect(u, 5), cpu_effect(u, 5), "negative beat modulation");
    // A base of 1.0 plus any positive contribution from source 2 would exceed 1; the label expects
    // the amount to be held there.
    set_slot(u, 5, 1.0f, 1.0f, 1.0f, 2.0f, 1.0f);
    expect_matches(gpu_effect(u, 5), cpu_effect(u, 5), "amount held at 1");
}

TEST(EffectsShader, NeutralSettingsAndFadedSlotsCopyTheInput) {
    struct Case {
        const char* what;
        float code, amount, parameter, modulation, modulation_amount, enabled;
    };
    // Each case should leave the image exactly as it was: parameter 0.5 for saturation, hue shift
    // and rotate; brightness at 0; a disabled slot; amount 0; an amount of 0.3 cancelled by gain
    // -1 on source 1; and an all-zero slot.
    const Case cases[] = {
        {"saturation at 0.5", 3, 0.8f, 0.5f, 0, 0, 1},   {"brightness at 0", 1, 1.0f, 0.0f, 0, 0, 1},
        {"hue_shift at 0.5", 4, 0.7f, 0.5f, 0, 0, 1},    {"rotate at 0.5", 21, 1.0f, 0.5f, 0, 0, 1},
        {"disabled slot", 5, 1.0f, 0.5f, 0, 0, 0},       {"amount 0", 9, 0.0f, 0.5f, 0, 0, 1},
        {"modulated to zero", 5, 0.3f, 0.0f, 1, -1.0f, 1}, {"empty slot", 0, 0.0f, 0.0f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Uniforms u = frame_for(3.0f, 1.0f, 0.0f);
        // Slot 30 is layer 7, slot 2 (4 x 7 + 2), so the indexing is also checked near the end of
        // the arrays.
        set_slot(u, 30, c.code, c.amount, c.parameter, c.modulation, c.modulation_amount, c.enabled);
        expect_unchanged(gpu_effect(u, 30), c.what);
    }
    // edge_glow on a flat image finds no edge.
    Image flat = to_half(render(WIDTH, HEIGHT, [](int, int) { return V4{0.3f, 0.6f, 0.2f, 0.8f}; }));
    Uniforms u = frame_for(3.0f, 1.0f, 0.0f);
    set_slot(u, 0, 23, 1.0f, 1.0f);
    // On a flat image there is no gradient for edge glow to find. The tolerance is 1e-6 absolute
    // and 0 relative.
    Comparison c = compare(gpu_effect(u, 0, flat), flat, 1e-6f, 0.0f);
    EXPECT_EQ(c.mismatched, 0) << c.first_mismatches;
}

TEST(EffectsShader, PosterizeLevels) {
    // The expected level counts are 2 for parameters 0 and 0.07, and 16 for parameter 1. Every
    // colour channel must land on a multiple of 1/levels; alpha is not checked.
    for (auto [parameter, levels] : {std::pair{0.0f, 2.0f}, std::pair{0.07f, 2.0f}, std::pair{1.0f, 16.0f}}) {
        Uniforms u = frame_for(3.0f, 1.0f, 0.0f);
        set_slot(u, 1, 6, 1.0f, parameter);
        for (const V4& p : gpu_effect(u, 1).texels) {
            for (float v : {p.x, p.y, p.z}) {
                float steps = v * levels;
                // The tolerance scales with the level count, so the half-float error of v stays
                // the same in every case; for example, 0.5 at 2 levels gives steps = 1.
                EXPECT_NEAR(steps, std::round(steps), 2e-3f * levels) << "parameter " << parameter;
            }
        }
    }
}

TEST(EffectsShader, StrobeAtFullParameterIsBlackAndThresholdAtZeroIsWhite) {
    // Clock values of 0, a small one and a large one: neither result may depend on time.
    for (float t : {0.0f, 1.234f, 99.9f}) {
        Uniforms u = frame_for(t, 1.7f, 0.0f);
        set_slot(u, 2, 16, 1.0f, 1.0f);
        Image strobe = gpu_effect(u, 2);
        set_slot(u, 2, 7, 1.0f, 0.0f);
        Image threshold = gpu_effect(u, 2);
        for (std::size_t i = 0; i < strobe.texels.size(); ++i) {
            const V4& in = input_image().texels[i];
            const V4& s = strobe.texels[i];
            const V4& w = threshold.texels[i];
            // Exact comparisons: colour must be exactly 0 (strobe) or exactly 1 (threshold), and
            // alpha must be the input's own alpha, untouched.
            EXPECT_TRUE(s.x == 0.0f && s.y == 0.0f && s.z == 0.0f && s.w == in.w) << "strobe at t " << t;
            EXPECT_TRUE(w.x == 1.0f && w.y == 1.0f && w.z == 1.0f && w.w == in.w) << "threshold at t " << t;
        }
    }
}

TEST(EffectsShader, RandomBeatDiffersBetweenLayersAndHoldsAtSpeedZero) {
    auto brightness_driven_by_random_beat = [](float t, float speed, int n) {
        Uniforms u = frame_for(t, speed, 0.0f);
        // The base amount is 0 and source 9 has full gain, so the brightness that shows comes only
        // from that source's value.
        set_slot(u, n, 1, 0.0f, 1.0f, 9.0f, 1.0f);
        return gpu_effect(u, n);
    };
    Image layer0 = brightness_driven_by_random_beat(12.3f, 1.0f, 0);
    Image layer1 = brightness_driven_by_random_beat(12.3f, 1.0f, 4);
    // Slot 0 (layer 0) and slot 4 (layer 1) at the same clock must differ somewhere.
    EXPECT_GT(compare(layer0, layer1, 1e-3f, 0.0f).mismatched, 0);
    // Slots of one layer share the value.
    EXPECT_EQ(compare(brightness_driven_by_random_beat(12.3f, 1.0f, 7), layer1, 0.0f, 0.0f).mismatched, 0);
    // At speed 0, clocks of 5 and 500 must give identical images.
    EXPECT_EQ(compare(brightness_driven_by_random_beat(5.0f, 0.0f, 0), brightness_driven_by_random_beat(500.0f, 0.0f, 0),
                      0.0f, 0.0f)
                  .mismatched,
              0);
}

}  // namespace

// Slots that change only each pixel's own colour, folded into the draw of the slot before them,
// give what their own passes give (within the rounding of the half-float texture between
// passes), through the general pipeline and through a variant specialised on every slot.
TEST(EffectsShader, FoldedSlotsMatchTheirOwnPasses) {
    struct Slot {
        float code, amount, parameter, modulation, modulation_amount;
    };
    struct Case {
        const char* what;
        int first;  // slot of the draw; the others follow it
        std::vector<Slot> slots;
    };
    // Each case lists consecutive slots from first: the first slot is drawn and the rest fold into
    // that draw. The third case begins with a slot whose amount is 0.
    const Case cases[] = {
        {"chromatic then vignette", 0, {{14, 0.65f, 0.5f, 0, 0}, {15, 0.65f, 0.5f, 0, 0}}},
        {"wave then posterize, brightness by the beat and invert", 4,
         {{12, 0.8f, 0.3f, 0, 0}, {6, 1.0f, 0.4f, 0, 0}, {1, 0.3f, 0.9f, 1, 0.5f}, {5, 0.5f, 0.0f, 0, 0}}},
        {"a faded slot then luma key by the rms", 9, {{3, 0.0f, 0.2f, 0, 0}, {24, 0.2f, 0.5f, 5, 0.8f}}},
    };
    for (const Case& c : cases) {
        Uniforms u = frame_for(4.2f, 1.0f, 0.35f);
        std::vector<zinth::gpu::SpecializationConstant> constants;
        // The expected image chains the CPU reference one slot at a time, each step taking the
        // previous half-rounded result, as separate passes would.
        Image expected = input_image();
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            const Slot& s = c.slots[i];
            const int n = c.first + static_cast<int>(i);
            set_slot(u, n, s.code, s.amount, s.parameter, s.modulation, s.modulation_amount);
            expected = cpu_effect(u, n, expected);
            // The drawn slot uses the variant ids; folded slot i uses entry i - 1 of the folded
            // ids. at() throws if a case folds more slots than there are entries.
            const zinth::engine::renderer::SlotConstantIds ids =
                i == 0 ? zinth::engine::renderer::EFFECT_VARIANT_IDS : zinth::engine::renderer::EFFECT_FOLDED_IDS.at(i - 1);
            // The effect code and the modulation source become whole-number specialisation
            // constants, two per slot.
            constants.push_back({ids.effect, static_cast<std::uint32_t>(s.code)});
            constants.push_back({ids.modulation, static_cast<std::uint32_t>(s.modulation)});
        }
        // One fewer than the slot count: for example, four slots give 3 folds.
        const auto folds = static_cast<std::uint32_t>(c.slots.size() - 1);
        // Two draws per case: the general pipeline with no constants, then the variant specialised
        // on every slot. Both must match the chained reference.
        for (bool variant : {false, true}) {
            ShaderPass pass;
            pass.fragment = spirv(effects_frag_spv);
            pass.uniforms = &u;
            pass.textures = {&input_image()};
            // For the second case this is 4 + 32 x 3 = 100.
            pass.instance = static_cast<std::uint32_t>(c.first) + 32u * folds;
            if (variant) pass.constants = constants;
            pass.width = WIDTH;
            pass.height = HEIGHT;
            expect_matches(draw_pass(pass), expected, std::string(c.what) + (variant ? ", variant" : ", general"));
        }
    }
}
