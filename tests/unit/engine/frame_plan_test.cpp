// The frame planner without a GPU: which passes a state gives, which pipeline each asks for,
// and the frame clock's and the planner's steps over a shared state.

#include "audio/band_analyzer.hpp"
#include "audio/capture_step.hpp"
#include "renderer/frame_plan.hpp"
#include "renderer/frame_planner.hpp"
#include "zinth/protocol/assert.hpp"

#include "shared_state_setup.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace zinth::engine::renderer {
namespace {

using protocol::ControlState;
using protocol::EffectKind;
using protocol::EffectSlot;

// Starts from the default controls with empty media info for every layer; tests change the
// controls before calling plan().
struct PlanFixture : ::testing::Test {
    ControlState controls = ControlState::default_state();
    std::array<LayerMediaInfo, protocol::LAYER_COUNT> media{};

    // Plans at 64 x 36 with a default clock, flat audio of 0.2 in every band and the state's own
    // crossfader.
    FramePlan plan() {
        const ShowClock clock;
        const Bands audio{0.2f, 0.2f, 0.2f, 0.2f};
        return plan_frame(controls, media,
                          fill_frame_uniforms({controls, controls.crossfader, audio, 0.0f, clock, 64, 36, media}));
    }
};

// Labels in draw order: each layer pass, then the composite if present, then the post pass, so a
// whole frame compares as one list.
std::vector<std::string> labels(const FramePlan& plan) {
    std::vector<std::string> out;
    for (const LayerPass& p : plan.layer_passes) out.push_back(pipeline_label(p.pipeline));
    if (plan.composite) out.push_back(pipeline_label(*plan.composite));
    out.push_back(pipeline_label(plan.post));
    return out;
}

TEST_F(PlanFixture, DefaultStateAsksForItsGeneratorsAndACompositeOfItsTwoLayers) {
    const FramePlan p = plan();
    EXPECT_EQ(labels(p), (std::vector<std::string>{
                             "Zinth Source Pipeline gen:molten-flow",
                             "Zinth Source Pipeline gen:neon-tunnel",
                             "Zinth Composite Pipeline 0:normal/A 1:screen/A",
                             "Zinth HDR Post Pipeline",
                         }));
    // The second source pass is layer 1's: its instance is the layer index, and it writes side A.
    EXPECT_EQ(p.layer_passes[1].instance, 1u);
    EXPECT_EQ(p.layer_passes[1].target, TextureSide::A);
}

TEST_F(PlanFixture, SlotsThatOnlyCopyAreNotDrawnAndTheResultSideFollowsTheDrawnOnes) {
    EffectSlot disabled;
    disabled.enabled = false;
    EffectSlot silent;  // no amount and no modulation
    silent.amount = 0.0f;
    // Copies the silent slot but adds beat modulation, so its amount can rise above 0 and the slot
    // is drawn.
    EffectSlot modulated = silent;
    modulated.modulation = protocol::ModulationSource::Beat;
    modulated.modulation_amount = 0.5f;
    EffectSlot pixelate;
    pixelate.kind = EffectKind::Pixelate;
    // Of layer 0's four slots, only pixelate and the modulated slot are expected to be drawn.
    controls.layers[0].effects = {pixelate, disabled, silent, modulated};
    controls.layers[1].effects = {disabled};

    const FramePlan p = plan();
    ASSERT_EQ(p.layer_passes.size(), 4u);  // layer 0: source, slots 0 and 3; layer 1: source
    EXPECT_EQ(pipeline_label(p.layer_passes[1].pipeline), "Zinth Sequential Effect Pipeline pixelate");
    EXPECT_EQ(p.layer_passes[1].instance, 0u);
    // The source wrote A, the first effect draw writes B and the next goes back to A: sides
    // alternate per drawn pass, not per slot.
    EXPECT_EQ(p.layer_passes[1].target, TextureSide::B);
    EXPECT_EQ(pipeline_label(p.layer_passes[2].pipeline), "Zinth Sequential Effect Pipeline brightness by beat");
    EXPECT_EQ(p.layer_passes[2].instance, 3u);
    EXPECT_EQ(p.layer_passes[2].target, TextureSide::A);
    EXPECT_EQ(p.uniforms.layer_sources[0].result_in_b, 0.0f);  // two passes: back in A
    EXPECT_EQ(p.uniforms.layer_sources[1].result_in_b, 0.0f);  // its one slot was not drawn

    // Dropping the modulated slot leaves one effect draw on layer 0, so the result ends in B.
    controls.layers[0].effects.pop_back();
    EXPECT_EQ(plan().uniforms.layer_sources[0].result_in_b, 1.0f);
}

TEST_F(PlanFixture, SlotsThatOnlyChangeThePixelsOwnColourFoldIntoTheDrawBeforeThem) {
    auto slot = [](EffectKind kind, bool enabled = true) {
        EffectSlot s;
        s.kind = kind;
        s.enabled = enabled;
        return s;
    };
    struct Draw {
        std::string label;
        std::uint32_t instance;
    };
    struct Case {
        const char* name;
        std::vector<EffectSlot> effects;
        std::vector<Draw> draws;  // layer 0's draws, its source first
    };
    const std::string source = "Zinth Source Pipeline gen:molten-flow";
    const std::string effect = "Zinth Sequential Effect Pipeline ";
    // Instances encode the fold count. An effect draw is its slot index plus EFFECT_SLOTS per
    // folded slot; a source draw is its layer plus LAYER_COUNT per folded slot. In the first case,
    // chromatic at slot 0 folds two slots and gives 0 + 2 x EFFECT_SLOTS.
    const Case cases[] = {
        {"chromatic takes vignette and brightness; wave moves coordinates",
         {slot(EffectKind::Chromatic), slot(EffectKind::Vignette), slot(EffectKind::Brightness), slot(EffectKind::Wave)},
         {{source, 0}, {effect + "chromatic then vignette then brightness", 0 + 2 * EFFECT_SLOTS}, {effect + "wave", 3}}},
        {"the source takes the leading ones",
         {slot(EffectKind::Brightness), slot(EffectKind::Contrast), slot(EffectKind::Wave), slot(EffectKind::Noise)},
         {{source + " then brightness then contrast", 0 + 2 * protocol::LAYER_COUNT},
          {effect + "wave then noise", 2 + EFFECT_SLOTS}}},
        {"a slot that is not drawn ends the fold",
         {slot(EffectKind::Pixelate), slot(EffectKind::Invert, false), slot(EffectKind::Invert)},
         {{source, 0}, {effect + "pixelate", 0}, {effect + "invert", 2}}},
        {"an effect draw takes three slots at most",
         {slot(EffectKind::Pixelate), slot(EffectKind::Posterize), slot(EffectKind::Strobe), slot(EffectKind::LumaKey)},
         {{source, 0}, {effect + "pixelate then posterize then strobe then luma_key", 0 + 3 * EFFECT_SLOTS}}},
        {"the source takes all four",
         {slot(EffectKind::Saturation), slot(EffectKind::HueShift), slot(EffectKind::Threshold), slot(EffectKind::Scanlines)},
         {{source + " then saturation then hue_shift then threshold then scanlines", 0 + 4 * protocol::LAYER_COUNT}}},
    };
    auto draws_of = [](const FramePlan& p) {
        std::vector<Draw> draws;
        for (const LayerPass& pass : p.layer_passes) {
            // Only layer 0's passes are kept, because the default state also draws other layers.
            if (pass.layer == 0) draws.push_back({pipeline_label(pass.pipeline), pass.instance});
        }
        return draws;
    };
    for (const Case& c : cases) {
        controls = ControlState::default_state();
        controls.layers[0].effects = c.effects;
        const FramePlan p = plan();
        const std::vector<Draw> draws = draws_of(p);
        ASSERT_EQ(draws.size(), c.draws.size()) << c.name;
        for (std::size_t i = 0; i < draws.size(); ++i) {
            EXPECT_EQ(draws[i].label, c.draws[i].label) << c.name;
            EXPECT_EQ(draws[i].instance, c.draws[i].instance) << c.name;
        }
        // The result side follows the effect draws, not the slots.
        EXPECT_EQ(p.uniforms.layer_sources[0].result_in_b, draws.size() % 2 == 0 ? 1.0f : 0.0f) << c.name;
    }

    // Until a folded variant is built the slots are drawn on their own.
    controls = ControlState::default_state();
    controls.layers[0].effects = {slot(EffectKind::Chromatic), slot(EffectKind::Vignette)};
    const ShowClock clock;
    const FramePlan unfolded = plan_frame(
        controls, media, fill_frame_uniforms({controls, controls.crossfader, {}, 0.0f, clock, 64, 36, media}),
        [](const PipelineKey& key) { return key.constants.size() <= 2; });
    const std::vector<Draw> draws = draws_of(unfolded);
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[1].label, effect + "chromatic");
    EXPECT_EQ(draws[2].label, effect + "vignette");
    // Vignette is drawn alone at slot 1 with no folds, so its instance is just 1.
    EXPECT_EQ(draws[2].instance, 1u);
}

TEST_F(PlanFixture, NothingToCompositeSkipsTheCompositeAndGivesTheBlackScenePost) {
    struct Case {
        const char* name;
        std::function<void(ControlState&)> change;
    };
    const Case cases[] = {
        {"all muted", [](ControlState& c) { for (auto& l : c.layers) l.muted = true; }},
        {"both layers on bus b with the crossfader at a",
         [](ControlState& c) {
             for (auto& l : c.layers) l.bus = protocol::CrossfaderBus::B;
             c.crossfader = 0.0f;
         }},
        {"a solo layer without a source", [](ControlState& c) { c.layers[5].solo = true; }},
    };
    for (const Case& c : cases) {
        controls = ControlState::default_state();
        c.change(controls);
        const FramePlan p = plan();
        EXPECT_FALSE(p.composite.has_value()) << c.name;
        // With no composite, the post pass is the black-scene pipeline.
        EXPECT_EQ(p.post, black_scene_post_pipeline()) << c.name;
    }
}

TEST(PipelineKeys, CodesThatAreNotWholeGetTheGeneralPipeline) {
    // Codes that are not whole, and 17 for a source, give the general pipeline; code 0 for a
    // source is the media pipeline.
    EXPECT_TRUE(source_pipeline(2.5f).general());
    EXPECT_TRUE(source_pipeline(17.0f).general());
    EXPECT_EQ(pipeline_label(source_pipeline(0.0f)), "Zinth Source Pipeline media");
    EXPECT_TRUE(effect_pipeline(0.0f).general());
    EXPECT_TRUE(effect_pipeline(23.5f).general());
    // A whole effect code still gets the general pipeline when the second argument is 0.5.
    EXPECT_TRUE(effect_pipeline(3.0f, 0.5f).general());
    EXPECT_EQ(pipeline_label(effect_pipeline(24.0f)), "Zinth Sequential Effect Pipeline luma_key");

    FrameUniforms u;
    // The fourth lane, blend_code, is 10 and the label reads hard_light; result_in_b gives side B.
    u.layer_controls[3] = {1.0f, 1.0f, 1.0f, 10.0f};
    u.layer_sources[3].result_in_b = 1.0f;
    EXPECT_EQ(pipeline_label(composite_pipeline(u)), "Zinth Composite Pipeline 3:hard_light/B");
    u.layer_controls[3].blend_code = 2.5f;
    EXPECT_TRUE(composite_pipeline(u).general());
    EXPECT_EQ(pipeline_label(general_pipeline(PipelineFamily::Post)), "Zinth HDR Post Pipeline");
    // Pins the number of live variants at 42, so any change to that set shows up here.
    EXPECT_EQ(live_variants().size(), 16u + 1u + 24u + 1u);
}

TEST(FramePlanner, ReadsTheLiveStateAndStepsTheClock) {
    test::TempDir dir;
    auto shared = test::make_shared_state(dir.path());
    const Clock::time_point start = Clock::now();
    FrameClock frame_clock(shared, start);
    const FramePlanner planner(shared);

    shared.controls->write([](ControlState& c) {
        c.layers[0].muted = true;
        c.speed = 2.0f;
    });
    // 50 ms of wall time at speed 2 gives a clock_time of 0.1.
    const FrameState frame = planner.take_state(frame_clock.advance(start + std::chrono::milliseconds(50)), {});
    EXPECT_TRUE(frame.controls.layers[0].muted);
    EXPECT_NEAR(frame_clock.clock().clock_time, 0.1f, 1e-5f);

    const FramePlan p = planner.plan(frame, {}, 640, 360);
    EXPECT_EQ(p.uniforms.time_resolution.width, 640.0f);
    // Layer 0 is muted, so only layer 1's source pass remains.
    ASSERT_EQ(p.layer_passes.size(), 1u);
    EXPECT_EQ(p.layer_passes[0].layer, 1u);
}

// A family outside the enumeration is a corrupt key; Debug builds stop at it.
TEST(PipelineKeysDeathTest, AnImpossibleFamilyAborts) {
    // Skips when assertions are compiled out, because nothing would abort.
    if (!ZINTH_ASSERTS_ENABLED) GTEST_SKIP() << "assertions are compiled out of this build";
    // The threadsafe style re-runs the test binary in the child process before the statement runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The cast builds a family value outside the enumeration; the assertion message must contain
    // "PipelineFamily outside".
    EXPECT_DEATH(pipeline_label(general_pipeline(static_cast<PipelineFamily>(4))), "PipelineFamily outside");
}

// The metrics carry the audio at most every 40 ms; the frame must not wait for them. A beat in a
// buffer analysed 10 ms after the last publication is in the very next frame, and a lost input
// (published, not analysed) reaches the frame too.
TEST(FrameClock, HearsEachBufferAsSoonAsItIsAnalysed) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    auto shared = test::make_shared_state(dir.path());
    Clock::time_point clock = Clock::now();
    // One channel at 48 kHz. Metrics go straight into the shared state, and the analyzer reads
    // time from the test's clock variable.
    audio::BandAnalyzer analyzer(
        "Test Mic", 1, 48000.0f, [&](protocol::AudioMetrics m) { shared.publish_audio(std::move(m)); },
        [&] { return clock; });
    FrameClock frame_clock(shared, clock);
    const FramePlanner planner(shared);

    std::vector<float> loud(480);
    // 480 samples is 10 ms at 48 kHz: a full-scale square wave that flips sign every 240 samples.
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 240) % 2 == 0 ? 1.0f : -1.0f;
    clock += 10ms;
    audio::analyze_captured_buffer(analyzer, shared, loud);
    // The buffer was analysed only 10 ms after the start, so no metrics have been published yet.
    ASSERT_EQ(shared.metrics->copy().audio.beat_count, 0u);  // not published yet

    // A frame 1 ms later must already carry the beat, without waiting for a publication.
    const FrameState heard = planner.take_state(frame_clock.advance(clock + 1ms), {});
    EXPECT_EQ(heard.beat_pulse, 1.0f);
    EXPECT_EQ(planner.plan(heard, {}, 64, 36).uniforms.global_controls.onset_pulse, 1.0f);
    EXPECT_GT(frame_clock.audio().level[3], 0.0f);

    // Published directly without analysis; the next frame must show no beat pulse.
    protocol::AudioMetrics lost;
    lost.device = "Disconnected: Test Mic";
    shared.publish_audio(lost);
    EXPECT_EQ(planner.take_state(frame_clock.advance(clock + 20ms), {}).beat_pulse, 0.0f);
}

}  // namespace
}  // namespace zinth::engine::renderer
