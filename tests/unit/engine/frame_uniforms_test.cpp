/*
 * Unit tests for the per-frame renderer helpers, each fed hand-picked inputs and checked against
 * exact or tightly bounded numbers. frame_step turns two clock readings into a clamped step.
 * soft_gate and AudioConditioner shape four audio bands, and frame_tempo with ShowClock keeps show
 * time and beat phase. UniformFixture passes a ControlState, bands, a clock, a frame size and
 * per-layer media info through fill_frame_uniforms, then inspects the packed FrameUniforms for bus
 * weighting, visibility, effect slots and neutral entries. Fixture tests edit the default controls
 * before calling fill, so the order of steps within a test matters.
 */
#include "core/smoothing.hpp"
#include "renderer/audio_conditioner.hpp"
#include "renderer/frame_clock.hpp"
#include "renderer/frame_uniforms.hpp"
#include "renderer/show_clock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zinth::engine::renderer;
using zinth::soft_gate;
using zinth::protocol::BlendMode;
using zinth::protocol::ClockSource;
using zinth::protocol::ControlState;
using zinth::protocol::CrossfaderBus;
using zinth::protocol::EffectKind;
using zinth::protocol::EffectSlot;
using zinth::protocol::ModulationSource;

// frame_step returns the seconds between last and now, clamped to the range 0 to 0.1, and moves
// last to now: 16 ms gives 0.016, 2 s is capped to 0.1, and a clock that steps back 5 ms gives 0.
TEST(FrameStep, IsCappedAndNeverNegative) {
    const Clock::time_point start{std::chrono::seconds(100)};
    struct Case {
        Clock::duration offset;
        float dt;
    };
    for (Case c : {Case{std::chrono::milliseconds(16), 0.016f}, Case{std::chrono::seconds(2), 0.1f},
                   Case{-std::chrono::milliseconds(5), 0.0f}}) {
        Clock::time_point last = start;
        EXPECT_NEAR(frame_step(start + c.offset, last), c.dt, 1e-6f);
        // last is advanced even when the step was clamped, so a stall or a backwards jump is not
        // carried into the next frame.
        EXPECT_EQ(last, start + c.offset);
    }
}

// soft_gate returns 0 at or below the threshold, passes the value unchanged a little above it and
// scales it down in between; both unchanged probes sit 0.006 above their threshold (0.021 against
// 0.015, 0.01425 against 0.00825).
TEST(SoftGate, PassesAboveTheRampAndSilencesAtTheThreshold) {
    const float low = 0.015f;          // default audio_gate, low band
    const float high = 0.015f * 0.55f; // high band threshold 0.00825
    EXPECT_EQ(soft_gate(0.015f, low), 0.0f);
    EXPECT_EQ(soft_gate(0.01f, low), 0.0f);
    EXPECT_FLOAT_EQ(soft_gate(0.021f, low), 0.021f);
    EXPECT_GT(soft_gate(0.018f, low), 0.0f);
    EXPECT_LT(soft_gate(0.018f, low), 0.018f);
    EXPECT_EQ(soft_gate(0.00825f, high), 0.0f);
    EXPECT_FLOAT_EQ(soft_gate(0.01425f, high), 0.01425f);
    // A zero threshold gates nothing, not even a value as small as 0.003.
    EXPECT_FLOAT_EQ(soft_gate(0.003f, 0.0f), 0.003f);
}

TEST(AudioConditioner, SteadyInputSettlesWhateverItsLoudness) {
    struct Case {
        float value;
        float gate;
        float level;
    };
    for (Case c : {Case{0.05f, 0.015f, 0.7835f}, Case{0.4f, 0.015f, 0.7835f}, Case{0.01f, 0.0f, 0.1052f}}) {
        AudioConditioner a;
        // The same value goes to all four bands; the second argument is the gate threshold and the
        // third the step in seconds.
        for (int i = 0; i < 20000; ++i) a.update({c.value, c.value, c.value, c.value}, c.gate, 0.1f);
        for (std::size_t b = 0; b < 4; ++b) {
            // The tolerance scales with the input plus 1e-6, so the quiet 0.01 case is held as
            // tightly as the loud ones.
            EXPECT_NEAR(a.floor[b], 0.72f * c.value, 1e-4f * c.value + 1e-6f);
            EXPECT_NEAR(a.level[b], c.level, 2e-3f) << c.value << " band " << b;
        }
        // The expected peak is the larger of 1.18 times the input and the floor plus 0.014; the
        // two meet where 0.46 times the input equals 0.014, about 0.0304, so 0.05 and 0.4 take the
        // first form and 0.01 the second (0.0072 + 0.014 = 0.0212).
        if (c.value > 0.0305f) EXPECT_NEAR(a.peak[0], 1.18f * c.value, 1e-3f * c.value);
        else EXPECT_NEAR(a.peak[0], 0.72f * c.value + 0.014f, 1e-4f);
    }
}

// The first update seeds floor and peak even with a zero step: an input of 0.1 gives a floor of
// 0.07 and a peak of 0.3, a silent band still gets a peak of 0.025, and the level stays 0 because
// a zero step moves nothing.
TEST(AudioConditioner, FirstFrameSeedsFloorAndPeakAndZeroStepMovesNothing) {
    AudioConditioner a;
    a.update({0.1f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.0f);
    EXPECT_TRUE(a.primed);
    EXPECT_FLOAT_EQ(a.floor[0], 0.07f);
    EXPECT_FLOAT_EQ(a.peak[0], 0.3f);
    EXPECT_FLOAT_EQ(a.peak[1], 0.025f);
    EXPECT_EQ(a.level[0], 0.0f);
    // Later frames do not seed again.
    a.update({0.5f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.05f);
    // With a 0.05 s step, a jump to 0.5 lifts the floor from 0.07 by less than 0.01, so the floor
    // follows gradually.
    EXPECT_GT(a.floor[0], 0.07f);
    EXPECT_LT(a.floor[0], 0.08f);
    EXPECT_GT(a.level[0], 0.0f);
}

TEST(ShowClock, TempoAndPhaseFollowTheClockSource) {
    // frame_tempo keeps the internal tempo unless the source is Audio, a tempo above 0 was
    // detected and the confidence is at least 0.18; 0.17 falls just short of that.
    EXPECT_EQ(frame_tempo(ClockSource::Internal, 120.0f, 90.0f, 0.9f), 120.0f);
    EXPECT_EQ(frame_tempo(ClockSource::Audio, 120.0f, 90.0f, 0.17f), 120.0f);  // not confident enough
    EXPECT_EQ(frame_tempo(ClockSource::Audio, 120.0f, 0.0f, 0.9f), 120.0f);    // nothing detected
    EXPECT_EQ(frame_tempo(ClockSource::Audio, 120.0f, 90.0f, 0.18f), 90.0f);

    ShowClock clock;
    // clock_time grows by speed times step (2 × 0.1 = 0.2), while beat_phase grows by tempo/60
    // times step whatever the speed (2 beats/s × 0.1 = 0.2).
    clock.advance(true, 2.0f, ClockSource::Internal, 120.0f, 0, 0.1f);
    EXPECT_FLOAT_EQ(clock.clock_time, 0.2f);
    EXPECT_FLOAT_EQ(clock.beat_phase, 0.2f);
    // Four more 0.1 s steps add 0.8, which brings the phase to exactly one beat, where it wraps to
    // 0.
    for (int i = 0; i < 4; ++i) clock.advance(true, 1.0f, ClockSource::Internal, 120.0f, 0, 0.1f);
    EXPECT_NEAR(clock.beat_phase, 0.0f, 1e-5f);  // wrapped at one beat

    // With the audio clock a new beat count resets the phase, also at a low confidence tempo.
    clock.advance(true, 1.0f, ClockSource::Audio, 120.0f, 0, 0.1f);
    EXPECT_NEAR(clock.beat_phase, 0.2f, 1e-5f);
    clock.advance(true, 1.0f, ClockSource::Audio, 120.0f, 1, 0.1f);
    EXPECT_EQ(clock.beat_phase, 0.0f);

    // Beats counted while paused do not reset the phase on resume.
    const float time = clock.clock_time;
    // While paused, clock_time holds still, yet last_beat_count still takes the new count of 5.
    clock.advance(false, 1.0f, ClockSource::Audio, 120.0f, 5, 0.1f);
    EXPECT_EQ(clock.clock_time, time);
    EXPECT_EQ(clock.last_beat_count, 5u);
    // On resume the count 5 is not new, so there is no reset and the phase advances from 0 to 0.2.
    clock.advance(true, 1.0f, ClockSource::Audio, 120.0f, 5, 0.1f);
    EXPECT_NEAR(clock.beat_phase, 0.2f, 1e-5f);
}

// Holds what each test edits before fill: default controls, four fixed band levels, a clock at
// time 12.5 with beat phase 0.25 and beat count 0, and eight media slots with no frame yet.
struct UniformFixture : ::testing::Test {
    ControlState controls = ControlState::default_state();
    Bands audio{0.1f, 0.2f, 0.3f, 0.4f};
    ShowClock clock{12.5f, 0.25f, 0};
    std::array<LayerMediaInfo, 8> media{};

    FrameUniforms fill(float crossfader, float beat_pulse = 0.5f) {
        return fill_frame_uniforms({controls, crossfader, audio, beat_pulse, clock, 640, 360, media});
    }
};

// With the default controls at crossfader 0.5 only layers 0 and 1 show: layer 0 uses generator 1
// at weighted opacity 0.5, and layer 1 uses generator 3 at 0.5 × 0.58.
TEST_F(UniformFixture, DefaultStateShowsItsTwoGenerators) {
    FrameUniforms u = fill(0.5f, 1.7f);
    EXPECT_EQ(u.time_resolution, (TimeResolution{12.5f, 640.0f, 360.0f, 1.0f}));
    EXPECT_EQ(u.mix_transport, (MixTransport{0.5f, controls.intensity, controls.speed, 0.25f}));
    EXPECT_EQ(u.audio, (AudioLevels{0.1f, 0.2f, 0.3f, 0.4f}));
    // The beat_pulse of 1.7 shows up as 1.0, and the last entry repeats the fourth band, 0.4.
    EXPECT_EQ(u.global_controls, (GlobalControls{0.0f, 0.0f, 1.0f, 0.4f}));
    EXPECT_EQ(u.color_a.a, 1.0f);

    EXPECT_EQ(u.layer_controls[0], (LayerControls{1.0f, 0.5f, 1.0f, 0.0f}));
    EXPECT_EQ(u.layer_sources[0], (LayerSource{1.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(u.layer_controls[1].visible, 1.0f);
    EXPECT_FLOAT_EQ(u.layer_controls[1].weighted_opacity, 0.5f * 0.58f);
    EXPECT_EQ(u.layer_controls[1].blend_code, 2.0f);  // screen
    EXPECT_EQ(u.layer_sources[1].generator, 3.0f);
    for (std::size_t i = 2; i < 8; ++i) EXPECT_EQ(u.layer_controls[i].visible, 0.0f) << i;
}

// Bus A weighs opacity by 1 − crossfader, bus B by the crossfader and Off not at all; at 0.2 that
// gives 0.8 times, 0.2 times and the bare opacity.
TEST_F(UniformFixture, BusWeightsFollowTheCrossfader) {
    controls.layers[0].bus = CrossfaderBus::A;
    controls.layers[1].bus = CrossfaderBus::B;
    controls.layers[2].bus = CrossfaderBus::Off;
    controls.layers[2].opacity = 0.5f;
    FrameUniforms u = fill(0.2f);
    EXPECT_FLOAT_EQ(u.layer_controls[0].weighted_opacity, 0.8f * controls.layers[0].opacity);
    EXPECT_FLOAT_EQ(u.layer_controls[1].weighted_opacity, 0.2f * controls.layers[1].opacity);
    EXPECT_FLOAT_EQ(u.layer_controls[2].weighted_opacity, 0.5f);
}

// Mute and solo take away only visibility: with layer 0 muted and solo set on an empty layer every
// layer reads invisible, yet layer 1 still carries its opacity, color, transform and effects.
TEST_F(UniformFixture, HiddenLayersKeepTheirOtherEntries) {
    controls.layers[0].muted = true;
    controls.layers[1].color = {0.1f, 0.2f, 0.3f};
    controls.layers[1].transform = {{0.25f, -0.5f}, 1.5f, 180.0f};
    controls.layers[1].effects = {
        EffectSlot{1, EffectKind::Brightness, true, 0.6f, 0.4f, ModulationSource::Beat, 0.3f},
        EffectSlot{2, EffectKind::LumaKey, false, 0.1f, 0.2f, ModulationSource::RandomBeat, 0.9f},
        EffectSlot{3, EffectKind::Mirror, true, 1.0f, 0.0f, ModulationSource::None, 0.0f},
    };
    controls.layers[3].solo = true;  // an empty layer: invisible itself, but hides the rest
    FrameUniforms u = fill(0.5f);
    EXPECT_EQ(u.global_controls.any_solo, 1.0f);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(u.layer_controls[i].visible, 0.0f) << i;
    EXPECT_FLOAT_EQ(u.layer_controls[1].weighted_opacity, 0.5f * 0.58f);
    EXPECT_EQ(u.layer_colors[1], (Rgba{0.1f, 0.2f, 0.3f, 1.0f}));
    // The 180 degree rotation arrives in radians, as π.
    EXPECT_FLOAT_EQ(u.layer_transforms[1].rotation_radians, 3.14159265f);
    EXPECT_EQ(u.layer_sources[1].result_in_b, 1.0f);  // three effects: result in texture B
    // Layer 1's effect entries start at index 4, so each layer has four; an entry holds the kind's
    // code, the enabled flag and the two amounts, here Brightness as 1 and a disabled LumaKey as
    // 24.
    EXPECT_EQ(u.effect_controls[4], (EffectControls{1.0f, 1.0f, 0.6f, 0.4f}));
    EXPECT_EQ(u.effect_controls[5], (EffectControls{24.0f, 0.0f, 0.1f, 0.2f}));
    // Modulation carries the source's code, with RandomBeat as 9, and its depth of 0.9.
    EXPECT_EQ(u.effect_modulation[5], (EffectModulation{9.0f, 0.9f, 0.0f, 0.0f}));
    // Index 7 lies past layer 1's three effects, so it stays default.
    EXPECT_EQ(u.effect_controls[7], (EffectControls{}));
    EXPECT_EQ(u.layer_sources[0].result_in_b, 0.0f);

    // Even an all-default fourth slot counts toward the parity that picks texture A or B.
    controls.layers[1].effects.push_back(EffectSlot{});
    EXPECT_EQ(fill(0.5f).layer_sources[1].result_in_b, 0.0f);  // four effects: back in texture A
}

// A layer playing a clip stays hidden, with generator 0, until its media slot reports a first
// frame; it then shows, and media_aspect is width over height, 1920/1080 ≈ 1.78.
TEST_F(UniformFixture, MediaLayersNeedTheirFirstFrame) {
    controls.layers[2].active_clip = "clip-abc";
    FrameUniforms u = fill(0.5f);
    EXPECT_EQ(u.layer_controls[2].visible, 0.0f);
    EXPECT_EQ(u.layer_sources[2].generator, 0.0f);
    media[2] = {true, 1920, 1080};
    u = fill(0.5f);
    EXPECT_EQ(u.layer_controls[2].visible, 1.0f);
    EXPECT_FLOAT_EQ(u.layer_controls[2].media_aspect, 1920.0f / 1080.0f);
}

// With only three layers in the controls, slots 3 to 7 get default controls and sources, the color
// (1, 0.28, 0.035, 1) and an identity placement of offset 0, scale 1 and rotation 0.
TEST_F(UniformFixture, MissingLayerSlotsGetNeutralEntries) {
    controls.layers.resize(3);
    FrameUniforms u = fill(0.5f);
    for (std::size_t i = 3; i < 8; ++i) {
        EXPECT_EQ(u.layer_controls[i], (LayerControls{}));
        EXPECT_EQ(u.layer_sources[i], (LayerSource{}));
        EXPECT_EQ(u.layer_colors[i], (Rgba{1.0f, 0.28f, 0.035f, 1.0f}));
        EXPECT_EQ(u.layer_transforms[i], (LayerPlacement{0.0f, 0.0f, 1.0f, 0.0f}));
    }
}

}  // namespace
