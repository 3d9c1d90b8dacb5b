// The protocol's JSON against nlohmann::json doing the same work into and from the same structs:
// reading a "command" client message and writing a "controls" message of the default state;
// and the reader alone over a message with a large member it does not keep.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "zinth/protocol/messages.hpp"

namespace {

using namespace zinth::protocol;

// The same command text feeds both readers, so each pass parses identical input: a layer-effect
// modulation with a named source and a negative amount.
const std::string COMMAND_MESSAGE =
    R"({"type":"command","command":{"type":"set_layer_effect_modulation","layer":3,"effect_id":2,)"
    R"("source":"lfo_triangle","amount":-0.25}})";

void BM_ReadCommandMessage_Zinth(benchmark::State& state) {
    for (auto _ : state) {
        // The result is only kept alive through DoNotOptimize so the read itself is not optimized
        // away.
        auto message = read_client_message(COMMAND_MESSAGE);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_ReadCommandMessage_Zinth);

// This is the hand-written equivalent: parse into a DOM, then walk it by tag. at() throws when a
// member is absent, so only the path where every member is present is measured here.
void BM_ReadCommandMessage_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(COMMAND_MESSAGE);
        // RequestSnapshot gives message a value even when the type or tag does not match, so
        // DoNotOptimize always sees an initialized variant.
        ClientMessage message = message::RequestSnapshot{};
        if (j.at("type").get_ref<const std::string&>() == "command") {
            const auto& c = j.at("command");
            const auto& tag = c.at("type").get_ref<const std::string&>();
            if (tag == "set_layer_effect_modulation") {
                ControlCommand::SetLayerEffectModulation command;
                command.layer = c.at("layer").get<std::uint8_t>();
                command.effect_id = c.at("effect_id").get<std::uint32_t>();
                // An unknown source name falls back to ModulationSource::None instead of failing
                // the read.
                auto source = enum_from_name<ModulationSource>(c.at("source").get_ref<const std::string&>());
                command.source = source.value_or(ModulationSource::None);
                command.amount = c.at("amount").get<float>();
                message = message::Command{command};
            }
        }
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_ReadCommandMessage_Nlohmann);

// A set_bpm command whose unknown member, an array of small arrays, fills 64 MiB: the reader
// passes over what it does not keep.
void BM_ReadCommandWithLargeUnknownMember_Zinth(benchmark::State& state) {
    // The text is built once, outside the timed loop, so only reading is measured.
    std::string text = R"({"type":"command","command":{"type":"set_bpm","value":99,"junk":[)";
    while (text.size() < (64u << 20)) text += "[0,1],";
    // The final "[0]]}}" follows the trailing comma, closing the array, the command and the
    // message so the text stays well-formed.
    text += "[0]]}}";
    for (auto _ : state) {
        auto message = read_client_message(text);
        // A failed read marks the run as an error instead of reporting a fast time for a rejected
        // message.
        if (!message) state.SkipWithError("not read");
        benchmark::DoNotOptimize(message);
    }
    // Every iteration reads the whole text, so the reported rate is bytes of JSON passed over per
    // second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadCommandWithLargeUnknownMember_Zinth)->Unit(benchmark::kMillisecond);

void BM_WriteControlsMessage_Zinth(benchmark::State& state) {
    // The message is built once; only serialization is inside the loop.
    const ServerMessage message = message::Controls{ControlState{}};
    for (auto _ : state) {
        std::string text = to_json(message);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteControlsMessage_Zinth);

using ordered = nlohmann::ordered_json;

// Enums are written by name, as JSON strings.
template <class E>
ordered name_of(E value) {
    return std::string(enum_name(value));
}

// ordered_json keeps members in insertion order, so the keys appear in the order they are listed
// here.
ordered to_nlohmann(const ControlState& s) {
    ordered layers = ordered::array();
    for (const LayerState& l : s.layers) {
        ordered effects = ordered::array();
        for (const EffectSlot& e : l.effects) {
            effects.push_back({{"id", e.id},
                               {"kind", name_of(e.kind)},
                               {"enabled", e.enabled},
                               {"amount", e.amount},
                               {"parameter", e.parameter},
                               {"modulation", name_of(e.modulation)},
                               {"modulation_amount", e.modulation_amount}});
        }
        // A layer without an active clip writes null for it; the transform is a nested object of
        // position, scale and rotation.
        layers.push_back({{"id", l.id},
                          {"name", l.name},
                          {"active_clip", l.active_clip ? ordered(*l.active_clip) : ordered(nullptr)},
                          {"opacity", l.opacity},
                          {"blend_mode", name_of(l.blend_mode)},
                          {"muted", l.muted},
                          {"solo", l.solo},
                          {"bus", name_of(l.bus)},
                          {"color", l.color},
                          {"transform",
                           {{"position", l.transform.position},
                            {"scale", l.transform.scale},
                            {"rotation", l.transform.rotation}}},
                          {"effects", effects}});
    }
    return {{"protocol_version", s.protocol_version},
            {"revision", s.revision},
            {"playing", s.playing},
            {"bpm", s.bpm},
            {"audio_gain", s.audio_gain},
            {"audio_gate", s.audio_gate},
            {"clock_source", name_of(s.clock_source)},
            {"demo_mode", s.demo_mode},
            {"crossfader", s.crossfader},
            {"intensity", s.intensity},
            {"speed", s.speed},
            {"blackout", s.blackout},
            {"layers", layers},
            {"color_a", s.color_a},
            {"color_b", s.color_b}};
}

void BM_WriteControlsMessage_Nlohmann(benchmark::State& state) {
    // A default-constructed ControlState, the same state the zinth writer benchmark serializes.
    const ControlState controls;
    for (auto _ : state) {
        // The tree is rebuilt on every iteration, so this measures both building the DOM from the
        // structs and dumping it, the same span of work to_json covers.
        ordered message = {{"type", "controls"}, {"controls", to_nlohmann(controls)}};
        std::string text = message.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteControlsMessage_Nlohmann);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
