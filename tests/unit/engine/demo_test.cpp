/*
 * Drives DemoDirector one frame at a time against LiveState, a fake command sink, and once against
 * the real shared state. Show wraps the director, advances a clock by each frame's dt, and records
 * a trigger whenever the cooldown rises and a fade start whenever a fade appears. audio() builds
 * frames at 120 bpm and 80 frames a second; QUIET, SPIKE, LOUD and SILENT differ only in rms and
 * level. The tests cover the start sequence on layers 0 and 1, a 2 s warm-up, spike and dropout
 * triggers with their deck playlists, fades counted in beats of a clamped tempo, held fades while
 * the transport stops, and the restore on leaving demo mode.
 */
#include "demo/director.hpp"
#include "demo/shared_state_commands.hpp"
#include "zinth/protocol/assert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "shared_state_setup.hpp"
#include "temp_dir.hpp"

namespace {

using zinth::engine::demo::DECKS;
using zinth::engine::demo::DemoCommands;
using zinth::engine::demo::DemoDirector;
using zinth::engine::demo::DemoFade;
using zinth::engine::demo::DemoFrame;
using zinth::engine::state::Persistence;
using zinth::protocol::ControlCommand;
using zinth::protocol::ControlState;
using zinth::protocol::CrossfaderBus;
using zinth::protocol::EffectKind;
using zinth::protocol::ServerMessage;

// The live state alone, as the shared state keeps it for commands without persistence.
struct LiveState : DemoCommands {
    // Both start equal and apply changes only live, so persisted stays what the director must
    // never touch.
    ControlState live = ControlState::default_state();
    ControlState persisted = live;
    std::vector<ControlCommand> applied;
    int restores = 0;

    ControlState live_controls() override { return live; }
    ControlState apply(ControlCommand command) override {
        applied.push_back(command);
        live.apply(std::move(command));
        return live;
    }
    // Follows the shared state: live goes back to persisted, and both take a revision one past the
    // live one, e.g. live revision 7 gives 8 on both, so a restore always raises the revision.
    void restore_persisted_controls() override {
        ++restores;
        const auto revision = live.revision + 1;
        live = persisted;
        live.revision = persisted.revision = revision;
    }
    std::size_t launches() const {
        std::size_t n = 0;
        // Each LaunchClip adds 1, since the bool converts to 0 or 1.
        for (const auto& c : applied) n += std::holds_alternative<ControlCommand::LaunchClip>(c);
        return n;
    }
};

// 80 frames a second: 1.25 beats at 120 bpm are 0.625 s, or 50 frames.
constexpr float DT = 1.0f / 80.0f;

DemoFrame audio(float energy, float peak, bool playing = true) {
    DemoFrame f;
    f.dt = DT;
    f.tempo = 120.0f;
    f.levels = {peak, peak, peak, peak};
    f.demo_mode = true;
    f.playing = playing;
    f.audio_gate = 0.015f;
    f.audio_available = true;
    f.rms = energy;
    return f;
}
const DemoFrame QUIET = audio(0.02f, 0.1f);
const DemoFrame SPIKE = audio(0.8f, 0.9f);
const DemoFrame LOUD = audio(0.5f, 0.5f);
const DemoFrame SILENT = audio(0.0f, 0.0f);

struct Show {
    LiveState state;
    DemoDirector director;
    double time = 0.0;              // seconds of frames since the start sequence
    std::vector<double> triggers;   // times at which a trigger fired, on screen or not
    std::vector<double> fade_starts;

    // A trigger counts when the cooldown rises, even if nothing launches on screen, as with a
    // stopped transport. A fade start counts when a fade is present after a frame that began
    // without one.
    void step(const DemoFrame& f) {
        const bool fading = director.fade.has_value();
        const float cooldown = director.cooldown;
        director.update(state, f);
        time += f.dt;
        if (director.cooldown > cooldown) triggers.push_back(time);
        if (!fading && director.fade) fade_starts.push_back(time);
    }
    void run(double seconds, const DemoFrame& f) {
        // 1/80 is not exact in binary, so the running sum can land a hair below end; the 1e-9
        // margin stops that from adding one extra frame.
        const double end = time + seconds;
        while (time < end - 1e-9) step(f);
    }
    // Start sequence, then the frame that seeds the detector.
    void begin(const DemoFrame& seed = QUIET) {
        director.update(state, seed);
        step(seed);
        time = 0.0;
    }
    const zinth::protocol::LayerState& layer(int i) const { return state.live.layers[i]; }
};

// Checks every field a deck preset sets on its layer: the generator clip, bus, colour, unmuted,
// full opacity, normal blend, default transform, and either no effects or exactly one matching the
// preset's.
void expect_deck_on_layer(const Show& show, int layer, int deck, CrossfaderBus bus) {
    const auto& l = show.layer(layer);
    const auto& preset = DECKS[deck];
    EXPECT_EQ(l.active_clip, std::string(zinth::protocol::GENERATOR_IDS[preset.generator]));
    EXPECT_EQ(l.bus, bus);
    EXPECT_EQ(l.color, preset.color);
    EXPECT_FALSE(l.muted);
    EXPECT_EQ(l.opacity, 1.0f);
    EXPECT_EQ(l.blend_mode, zinth::protocol::BlendMode::Normal);
    EXPECT_EQ(l.transform, zinth::protocol::LayerTransform{});
    if (!preset.effect) {
        EXPECT_TRUE(l.effects.empty());
        return;
    }
    ASSERT_EQ(l.effects.size(), 1u);
    const auto& slot = l.effects[0];
    EXPECT_EQ(slot.kind, preset.effect->kind);
    EXPECT_TRUE(slot.enabled);
    EXPECT_EQ(slot.amount, preset.effect->amount);
    EXPECT_EQ(slot.parameter, preset.effect->parameter);
    EXPECT_EQ(slot.modulation, preset.effect->modulation);
    EXPECT_EQ(slot.modulation_amount, preset.effect->modulation_amount);
}

TEST(DemoDirector, StartSequenceTakesOverLayersZeroAndOneWithDeckZero) {
    Show show;
    auto& live = show.state.live;
    // Effects, blend, opacity, solo, a clip on layer 5 and the crossfader are set beforehand, so
    // the checks below show that the start sequence overwrites each of them.
    live.layers[0].effects = {{.id = 3, .kind = EffectKind::Wave}, {.id = 7}};
    live.layers[1].blend_mode = zinth::protocol::BlendMode::Screen;
    live.layers[1].opacity = 0.58f;
    live.layers[4].solo = true;
    live.layers[5].active_clip = "gen:star-drive";
    live.crossfader = 0.7f;

    EXPECT_EQ(show.director.update(show.state, QUIET), 0.0f);
    EXPECT_TRUE(show.director.active);
    for (int i = 0; i < 8; ++i) {
        // Only layers 0 and 1 stay unmuted, and solo is cleared on all eight.
        EXPECT_EQ(show.layer(i).muted, i >= 2) << i;
        EXPECT_FALSE(show.layer(i).solo) << i;
    }
    expect_deck_on_layer(show, 0, 0, CrossfaderBus::A);
    expect_deck_on_layer(show, 1, 0, CrossfaderBus::B);
    EXPECT_EQ(live.intensity, 0.72f);
    EXPECT_EQ(live.speed, 0.78f);
    EXPECT_EQ(live.crossfader, 0.0f);
    // The start frame does not run the detector.
    EXPECT_FALSE(show.director.detector_ready);
}

TEST(DemoDirector, WarmUpHoldsBackATriggerThatIsAlreadyDue) {
    Show show;
    show.begin();
    // Spiking from the first frame: the trigger is due at once but fires at 2 s, within one frame,
    // and only once within 2.5 s.
    show.run(2.5, SPIKE);
    ASSERT_EQ(show.triggers.size(), 1u);
    EXPECT_NEAR(show.triggers[0], 2.0, DT * 1.01);
}

TEST(DemoDirector, SpikeAfterCalmLoadsDeckTwelveOnLayerOneAndFadesOverOneAndAQuarterBeats) {
    Show show;
    show.begin();
    // Three quiet seconds pass the warm-up with no trigger, so the spike below meets a calm, armed
    // detector.
    show.run(3.0, QUIET);
    EXPECT_TRUE(show.triggers.empty());
    const auto launches_before = show.state.launches();

    while (show.fade_starts.empty() && show.time < 4.0) show.step(SPIKE);
    ASSERT_EQ(show.fade_starts.size(), 1u);
    EXPECT_LT(show.fade_starts[0] - 3.0, 0.4);
    EXPECT_EQ(show.state.launches(), launches_before + 1);
    // The idle side is 1, so deck 12, the first spike deck, goes onto layer 1 on bus B.
    expect_deck_on_layer(show, 1, 12, CrossfaderBus::B);
    EXPECT_EQ(show.state.live.intensity, 0.78f);
    EXPECT_EQ(show.state.live.speed, 0.74f);
    ASSERT_TRUE(show.director.fade);
    EXPECT_EQ(show.director.fade->length, 1.25f);
    EXPECT_EQ(show.director.crossfader, 0.0f);  // the fade starts moving next frame
    EXPECT_EQ(show.director.spike_cursor, 1u);

    // 1.25 beats at 120 bpm: 0.625 s of smoothstep from side 0 to side 1.
    const double start = show.time;
    float previous = 0.0f;
    while (show.director.fade) {
        show.step(QUIET);
        if (!show.director.fade) break;
        // t runs 0..1 over the fade length in beats; smoothstep 3t² − 2t³ gives 0.5 at t = 0.5 and
        // never falls.
        const float t = show.director.fade->progress / 1.25f;
        EXPECT_NEAR(show.director.crossfader, t * t * (3 - 2 * t), 1e-5);
        EXPECT_GE(show.director.crossfader, previous);
        previous = show.director.crossfader;
    }
    EXPECT_NEAR(show.time - start, 0.625, DT * 1.01);
    EXPECT_EQ(show.director.crossfader, 1.0f);
    EXPECT_EQ(show.director.live_side, 1);
    EXPECT_EQ(show.director.live_deck, 12);
    EXPECT_EQ(show.state.live.crossfader, 1.0f);
}

TEST(DemoDirector, DropoutAfterSustainLoadsDeckFourteenOverFourBeats) {
    Show show;
    // Loud for 3 s arms the dropout; silence then fires it more than 0.85 s later, loading deck 14
    // and leaving the spike cursor alone.
    show.begin(LOUD);
    show.run(3.0, LOUD);
    EXPECT_TRUE(show.director.dropout_armed);
    EXPECT_TRUE(show.triggers.empty());

    show.run(1.5, SILENT);
    ASSERT_EQ(show.fade_starts.size(), 1u);
    EXPECT_GT(show.fade_starts[0] - 3.0, 0.85);
    expect_deck_on_layer(show, 1, 14, CrossfaderBus::B);
    EXPECT_EQ(show.director.dropout_cursor, 1u);
    EXPECT_EQ(show.director.spike_cursor, 0u);

    const double start = show.fade_starts[0];
    while (show.director.fade) show.step(SILENT);
    EXPECT_NEAR(show.time - start, 2.0, DT * 1.01);  // 4 beats at 120 bpm
    EXPECT_EQ(show.state.live.crossfader, 1.0f);
}

TEST(DemoDirector, TriggersAreTenSecondsApartAndTheNextFadeRunsBackToSideZero) {
    Show show;
    show.begin();
    show.run(2.5, QUIET);
    // Each round is 1.5 s quiet then 0.5 s spike, capped at 30 s; the 12.5 s bound leaves room for
    // one more round to bring a spike after the 10 s gap.
    while (show.triggers.size() < 2 && show.time < 30.0) {
        show.run(1.5, QUIET);
        show.run(0.5, SPIKE);
    }
    ASSERT_EQ(show.triggers.size(), 2u);
    EXPECT_GE(show.triggers[1] - show.triggers[0], 10.0);
    EXPECT_LT(show.triggers[1] - show.triggers[0], 12.5);
    ASSERT_EQ(show.fade_starts.size(), 2u);

    // Second spike deck, with an effect, on the idle side 0; the fade runs from 1 to 0.
    expect_deck_on_layer(show, 0, 1, CrossfaderBus::A);
    expect_deck_on_layer(show, 1, 12, CrossfaderBus::B);
    while (show.director.fade) {
        show.step(QUIET);
        EXPECT_LE(show.director.crossfader, 1.0f);
    }
    EXPECT_EQ(show.director.live_side, 0);
    EXPECT_EQ(show.director.live_deck, 1);
    EXPECT_EQ(show.director.crossfader, 0.0f);
    EXPECT_EQ(show.state.live.crossfader, 0.0f);
    EXPECT_EQ(show.director.spike_cursor, 2u);
}

TEST(DemoDirector, StoppedTransportChangesNoDeckAndHoldsAFade) {
    Show show;
    show.begin();
    show.run(3.0, audio(0.02f, 0.1f, false));
    const auto launches = show.state.launches();
    const auto revision = show.state.live.revision;
    show.run(1.0, audio(0.8f, 0.9f, false));
    // The trigger fired (cooldown started, spike disarmed) but nothing changed on screen.
    EXPECT_EQ(show.triggers.size(), 1u);
    EXPECT_FALSE(show.director.spike_armed);
    EXPECT_FALSE(show.director.fade);
    EXPECT_EQ(show.state.launches(), launches);
    EXPECT_EQ(show.state.live.revision, revision);

    // A fade in progress waits for the transport.
    show.director.fade = DemoFade{1, 12, 0.5f, 1.25f};
    const float before = show.director.crossfader;
    show.run(1.0, audio(0.02f, 0.1f, false));
    EXPECT_EQ(show.director.fade->progress, 0.5f);
    EXPECT_EQ(show.director.crossfader, before);
}

TEST(DemoDirector, WithoutAudioTheDetectorHoldsItsResetStateAndWarmsUpAgain) {
    Show show;
    show.begin();
    show.run(3.0, QUIET);
    // Spiking with audio unavailable must not trigger and must leave the detector reset with no
    // warm-up.
    DemoFrame none = SPIKE;
    none.audio_available = false;
    show.run(2.0, none);
    EXPECT_TRUE(show.triggers.empty());
    EXPECT_FALSE(show.director.detector_ready);
    EXPECT_EQ(show.director.warmup, 0.0f);

    // Audio back: seeded again, and the 2 s warm-up applies again.
    show.step(QUIET);
    show.run(1.9, SPIKE);
    EXPECT_TRUE(show.triggers.empty());
    show.run(0.3, SPIKE);
    EXPECT_EQ(show.triggers.size(), 1u);
}

TEST(DemoDirector, FadeLengthCountsBeatsOfTheClampedTempo) {
    struct Case {
        bool spike;
        float tempo;
        double seconds;
    };
    // Tempo clamps to a range: 1.25 beats taking 3.75 s means tempo 10 became 20 bpm, and 0.25 s
    // means tempo 1000 became 300 bpm. Audio is off so no trigger interferes, and the 10 s cap
    // ends a fade that never finishes.
    for (const Case c : {Case{true, 120, 0.625}, Case{false, 120, 2.0}, Case{true, 10, 3.75}, Case{true, 1000, 0.25}}) {
        Show show;
        show.begin();
        show.director.fade = DemoFade{1, 12, 0.0f, c.spike ? 1.25f : 4.0f};
        DemoFrame f = QUIET;
        f.tempo = c.tempo;
        f.audio_available = false;
        const double start = show.time;
        while (show.director.fade && show.time < start + 10) show.step(f);
        EXPECT_NEAR(show.time - start, c.seconds, DT * 1.01) << c.tempo;
        EXPECT_EQ(show.director.crossfader, 1.0f);
    }
}

TEST(DemoDirector, PlaylistSkipsTheDeckOnAir) {
    Show show;
    show.begin();
    show.run(3.0, QUIET);
    // Deck 12, the first in the spike playlist, is on air, so the trigger takes deck 1 and the
    // cursor moves past both.
    show.director.live_deck = 12;
    show.run(0.5, SPIKE);
    ASSERT_EQ(show.fade_starts.size(), 1u);
    EXPECT_EQ(show.director.fade->target_deck, 1);
    EXPECT_EQ(show.director.spike_cursor, 2u);
}

TEST(DemoDirector, LeavingDemoModeRestoresThePersistedStateAndGoesIdle) {
    Show show;
    show.begin();
    show.run(3.0, QUIET);
    show.run(0.4, SPIKE);  // mid-fade
    ASSERT_TRUE(show.director.fade);

    DemoFrame off = QUIET;
    off.demo_mode = false;
    // One frame out of demo mode restores once and drops the fade and detector; a second such
    // frame does not restore again.
    show.step(off);
    EXPECT_EQ(show.state.restores, 1);
    EXPECT_FALSE(show.director.active);
    EXPECT_FALSE(show.director.fade);
    EXPECT_FALSE(show.director.detector_ready);
    show.step(off);
    EXPECT_EQ(show.state.restores, 1);

    // The next show starts over from deck 0.
    show.step(QUIET);
    EXPECT_TRUE(show.director.active);
    EXPECT_EQ(show.director.spike_cursor, 0u);
    EXPECT_EQ(show.director.live_side, 0);
    EXPECT_EQ(show.director.crossfader, 0.0f);
    expect_deck_on_layer(show, 1, 0, CrossfaderBus::B);
}


// On the real shared state: the show reaches the live state and the control surfaces only, and
// leaving demo mode brings back the persisted state with a higher revision.
TEST(DemoDirector, OnTheSharedStateNothingReachesThePersistedStateAndLeavingRestoresIt) {
    zinth::test::TempDir dir;
    auto shared = zinth::test::make_shared_state(dir.path());
    // Subscribed before any command, so every Controls message of the show is counted.
    auto events = shared.events.subscribe();
    zinth::engine::demo::SharedStateCommands commands(shared);
    DemoDirector director;

    shared.apply_command_with_persistence(ControlCommand::SetDemoMode{true}, Persistence::Saved);
    const ControlState persisted = shared.persisted_controls->copy();
    // Built from the shared live controls, so demo mode and transport come from the shared state;
    // only timing, levels and rms come from the given frame.
    auto frame = [&](const DemoFrame& audio) {
        DemoFrame f = DemoFrame::from(shared.controls->copy(), {}, audio.dt, audio.tempo, audio.levels);
        f.audio_available = true;
        f.rms = audio.rms;
        return director.update(commands, f);
    };
    frame(QUIET);
    // 240 frames are 3 s of quiet after the seed; 40 frames are 0.5 s of spike, enough for the
    // first trigger.
    for (int i = 0; i < 240; ++i) frame(QUIET);
    for (int i = 0; i < 40; ++i) frame(SPIKE);
    ASSERT_EQ(director.spike_cursor, 1u);
    const ControlState show = shared.controls->copy();
    EXPECT_EQ(show.layers[1].active_clip, "gen:hex-reactor");
    EXPECT_EQ(show.intensity, 0.78f);
    EXPECT_TRUE(show.layers[3].muted);
    // The show changed only the live state; the persisted state is still the snapshot taken after
    // demo mode was switched on.
    EXPECT_EQ(shared.persisted_controls->copy(), persisted);
    std::size_t controls_messages = 0;
    while (auto m = events.try_recv()) controls_messages += std::holds_alternative<ServerMessage::Controls>(**m);
    // One Controls message per revision the show added, plus one for the demo switch saved before
    // the snapshot.
    EXPECT_EQ(controls_messages, show.revision - persisted.revision + 1);  // the demo switch included

    shared.apply_command_with_persistence(ControlCommand::SetDemoMode{false}, Persistence::Saved);
    const auto live_revision = shared.controls->copy().revision;
    frame(QUIET);
    EXPECT_FALSE(director.active);
    ControlState expected = persisted;
    expected.demo_mode = false;
    // The restore puts the persisted state back one revision past the live revision that the off
    // switch left, and the saved state matches it.
    expected.revision = live_revision + 1;
    EXPECT_EQ(shared.controls->copy(), expected);
    EXPECT_EQ(shared.persisted_controls->copy(), expected);
}

// A deck past the table is a fault of the caller; Debug builds stop there.
TEST(DemoDirectorDeathTest, ConfiguringADeckPastTheTableAborts) {
    // Death tests need the assertions compiled in; the threadsafe style runs the dying statement
    // in a fresh process, which behaves correctly when threads exist.
    if (!ZINTH_ASSERTS_ENABLED) GTEST_SKIP() << "assertions are compiled out of this build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LiveState commands;
    // DECK_COUNT, 16 going by the expected message, is the first index past the deck table.
    EXPECT_DEATH(DemoDirector::configure_deck(commands, 0, zinth::engine::demo::DECK_COUNT, CrossfaderBus::A),
                 "deck 16 past the deck table");
}

}  // namespace
