// The compiled shaders against renderer/shader_contract.hpp: the uniform block's member names,
// offsets and array lengths, the set and binding of every resource and the id of every
// specialisation constant, as the SPIR-V declares them, so that a number changed by hand on
// either side fails here.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "renderer/shader_contract.hpp"
#include "shader_pass.hpp"

#include "blit_frag.spv.h"
#include "composite_frag.spv.h"
#include "effects_frag.spv.h"
#include "hdr_post_frag.spv.h"
#include "sources_frag.spv.h"
#include "sources_vert.spv.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace zinth::engine::renderer;

// One member of a uniform block as the SPIR-V declares it: its OpMemberName, its byte offset from
// the Offset member decoration and, when its type is an array, the length taken from the constant
// that sizes the array.
struct BlockMember {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t count = 0;  // 0: not an array
};

// A literal string operand: bytes packed little-endian into words, NUL-terminated.
std::string literal_string(std::span<const std::uint32_t> words) {
    std::string text;
    for (std::uint32_t word : words) {
        for (int byte = 0; byte < 4; ++byte) {
            // Byte 0 is the lowest 8 bits of the word. A word whose low byte is 'a' and whose next
            // byte is zero therefore gives "a" and ends the string there.
            const char c = static_cast<char>((word >> (8 * byte)) & 0xffu);
            if (c == '\0') return text;
            text += c;
        }
    }
    // Reached only when the span contains no zero byte; the characters gathered so far are
    // returned.
    return text;
}

// Calls visit(opcode, operands) for each instruction of a SPIR-V module.
template <class Visit>
void for_each_instruction(std::span<const std::uint32_t> spirv, Visit&& visit) {
    // Starts at word 5, after the five-word module header. Each instruction's first word holds its
    // word count in the high 16 bits and its opcode in the low 16 bits.
    for (std::size_t at = 5; at < spirv.size();) {
        const std::uint32_t count = spirv[at] >> 16;
        // A count of zero would never advance, and a count that runs past the end would read
        // outside the module, so either one stops the walk.
        if (count == 0 || at + count > spirv.size()) break;
        // The operands exclude the first word, so operands[0] is the instruction's first operand.
        // The count is at least 1 here, so count - 1 cannot underflow.
        visit(spirv[at] & 0xffffu, spirv.subspan(at + 1, count - 1));
        at += count;
    }
}

constexpr std::uint32_t OP_NAME = 5, OP_DECORATE = 71;

// The names that OpName gives to ids.
std::map<std::uint32_t, std::string> id_names(std::span<const std::uint32_t> spirv) {
    std::map<std::uint32_t, std::string> names;
    for_each_instruction(spirv, [&](std::uint32_t op, std::span<const std::uint32_t> operands) {
        // OpName's operands are the target id followed by the name. A later OpName for the same id
        // replaces an earlier one.
        if (op == OP_NAME) names[operands[0]] = literal_string(operands.subspan(1));
    });
    return names;
}

// The members of the struct type named `block` in a SPIR-V module.
std::vector<BlockMember> block_members(std::span<const std::uint32_t> spirv, const std::string& block) {
    constexpr std::uint32_t OP_MEMBER_NAME = 6, OP_CONSTANT = 43, OP_TYPE_ARRAY = 28, OP_TYPE_STRUCT = 30,
                            OP_MEMBER_DECORATE = 72, DECORATION_OFFSET = 35;
    std::map<std::uint32_t, std::string> names = id_names(spirv);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> member_names;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> offsets;
    std::map<std::uint32_t, std::uint32_t> constants;
    std::map<std::uint32_t, std::uint32_t> array_length_ids;
    std::map<std::uint32_t, std::vector<std::uint32_t>> structs;
    for_each_instruction(spirv, [&](std::uint32_t op, std::span<const std::uint32_t> operands) {
        // OpMemberName takes the struct id, the member index and then the name, so pairs of
        // (struct id, member index) key the names and offsets alike.
        if (op == OP_MEMBER_NAME) member_names[{operands[0], operands[1]}] = literal_string(operands.subspan(2));
        // Only the Offset decoration is kept, and its single literal is the member's byte offset.
        if (op == OP_MEMBER_DECORATE && operands[2] == DECORATION_OFFSET) offsets[{operands[0], operands[1]}] = operands[3];
        // OpConstant's operands are the result type, the result id and the value. Requiring three
        // operands keeps only one-word constants; wider values have more operands and are skipped.
        if (op == OP_CONSTANT && operands.size() == 3) constants[operands[1]] = operands[2];
        // OpTypeArray's third operand is the id of the constant that holds the length, not the
        // length itself, so it is resolved through constants later.
        if (op == OP_TYPE_ARRAY) array_length_ids[operands[0]] = operands[2];
        // The operands after the struct's result id are its member type ids, in member order.
        if (op == OP_TYPE_STRUCT) structs[operands[0]].assign(operands.begin() + 1, operands.end());
    });
    for (const auto& [id, types] : structs) {
        // Structs are tried in ascending id order, and the first one whose OpName equals block is
        // taken.
        if (names[id] != block) continue;
        std::vector<BlockMember> members;
        for (std::uint32_t m = 0; m < types.size(); ++m) {
            const auto length = array_length_ids.find(types[m]);
            // Members keep their declaration order. A member with no name or offset gets an empty
            // string or 0 from the maps' operator[].
            members.push_back({member_names[{id, m}], offsets[{id, m}],
                               length == array_length_ids.end() ? 0u : constants[length->second]});
        }
        return members;
    }
    // No struct has that name: the empty list fails the size assertion in the block test.
    return {};
}

// The value of one decoration (OpDecorate id decoration value) of each named id that has it.
std::map<std::string, std::uint32_t> decorations(std::span<const std::uint32_t> spirv, std::uint32_t decoration) {
    const std::map<std::uint32_t, std::string> names = id_names(spirv);
    std::map<std::string, std::uint32_t> values;
    for_each_instruction(spirv, [&](std::uint32_t op, std::span<const std::uint32_t> operands) {
        // Only OpDecorate with exactly one literal, that is target, decoration and value, is read;
        // decorations without a value or with several values are skipped.
        if (op != OP_DECORATE || operands.size() != 3 || operands[1] != decoration) return;
        const auto name = names.find(operands[0]);
        // An id with no OpName is keyed by its decimal number, so it still appears in the map and
        // still takes part in comparisons.
        values[name == names.end() ? std::to_string(operands[0]) : name->second] = operands[2];
    });
    return values;
}

using SetAndBinding = std::pair<std::uint32_t, std::uint32_t>;

// Every resource variable of a module by name, with its set and binding.
std::map<std::string, SetAndBinding> resources(std::span<const std::uint32_t> spirv) {
    constexpr std::uint32_t DECORATION_BINDING = 33, DECORATION_DESCRIPTOR_SET = 34;
    const auto sets = decorations(spirv, DECORATION_DESCRIPTOR_SET);
    std::map<std::string, SetAndBinding> out;
    for (const auto& [name, binding] : decorations(spirv, DECORATION_BINDING)) {
        const auto set = sets.find(name);
        // A variable with a Binding but no DescriptorSet gets ~0u as its set, so the printed map
        // shows the missing set.
        out[name] = {set == sets.end() ? ~0u : set->second, binding};
    }
    return out;
}

TEST(ShaderContract, EveryShaderBindsEachResourceWhereTheCppSideBindsIt) {
    // The uniform block variable is named frame in every shader that declares it.
    const std::map<std::string, SetAndBinding> frame{{"frame", {FRAME_SET, FRAME_UNIFORMS_BINDING}}};
    std::map<std::string, SetAndBinding> sources = frame, composite = frame;
    // Each layer i has a media texture at binding i in the input set for the sources shader, and
    // two processed textures, a and b, whose bindings come from processed_layer_binding.
    for (std::uint32_t i = 0; i < zinth::protocol::LAYER_COUNT; ++i) {
        const std::string n = std::to_string(i);
        sources["media_texture_" + n] = {INPUT_SET, i};
        composite["layer_" + n + "_a"] = {INPUT_SET, processed_layer_binding(i, false)};
        composite["layer_" + n + "_b"] = {INPUT_SET, processed_layer_binding(i, true)};
    }
    sources["media_sampler"] = {INPUT_SET, sampler_binding(MEDIA_TEXTURES)};
    composite["layer_sampler"] = {INPUT_SET, sampler_binding(PROCESSED_LAYER_TEXTURES)};
    // The single-image passes differ only in set, names and whether they read the frame block;
    // blit passes false and so has no frame entry.
    const auto image = [&](std::uint32_t set, const std::string& texture, const std::string& sampler, bool uniforms) {
        std::map<std::string, SetAndBinding> out = uniforms ? frame : std::map<std::string, SetAndBinding>{};
        out[texture] = {set, IMAGE_BINDING};
        out[sampler] = {set, sampler_binding(IMAGE_TEXTURES)};
        return out;
    };
    const std::tuple<const char*, std::span<const std::uint32_t>, std::map<std::string, SetAndBinding>> shaders[] = {
        {"sources.vert", zinth::test::spirv(sources_vert_spv), frame},
        {"sources", zinth::test::spirv(sources_frag_spv), sources},
        {"effects", zinth::test::spirv(effects_frag_spv), image(INPUT_SET, "input_texture", "input_sampler", true)},
        {"composite", zinth::test::spirv(composite_frag_spv), composite},
        {"hdr_post", zinth::test::spirv(hdr_post_frag_spv), image(INPUT_SET, "scene_texture", "scene_sampler", true)},
        {"blit", zinth::test::spirv(blit_frag_spv), image(BLIT_SET, "program_texture", "program_sampler", false)},
    };
    // The maps are compared whole, so an extra, missing or moved resource fails, and the shader
    // name labels the failure.
    for (const auto& [shader, spirv, expected] : shaders) EXPECT_EQ(resources(spirv), expected) << shader;
}

TEST(ShaderContract, EveryShaderDeclaresTheBlockAsTheCppStructLaysItOut) {
    // blit is left out because it has no frame block, as the expected resources above show.
    const std::pair<const char*, std::span<const std::uint32_t>> shaders[] = {
        {"sources", zinth::test::spirv(sources_frag_spv)},
        {"effects", zinth::test::spirv(effects_frag_spv)},
        {"composite", zinth::test::spirv(composite_frag_spv)},
        {"hdr_post", zinth::test::spirv(hdr_post_frag_spv)},
    };
    for (const auto& [shader, spirv] : shaders) {
        const std::vector<BlockMember> members = block_members(spirv, "FrameUniforms");
        // ASSERT stops this shader's checks when the counts differ, which keeps the indexing below
        // in range.
        ASSERT_EQ(members.size(), FRAME_UNIFORM_MEMBERS.size()) << shader;
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].name, FRAME_UNIFORM_MEMBERS[i].name) << shader << " member " << i;
            EXPECT_EQ(members[i].offset, FRAME_UNIFORM_MEMBERS[i].offset) << shader << " " << members[i].name;
            EXPECT_EQ(members[i].count, FRAME_UNIFORM_MEMBERS[i].count) << shader << " " << members[i].name;
        }
    }
}

TEST(ShaderContract, EveryShaderDeclaresItsSpecialisationConstantsAtTheCppSidesIds) {
    // SpecId is decoration 1 in the SPIR-V specification.
    constexpr std::uint32_t DECORATION_SPEC_ID = 1;
    const std::pair<const char*, std::span<const std::uint32_t>> shaders[] = {
        {"sources.vert", zinth::test::spirv(sources_vert_spv)},
        {"sources", zinth::test::spirv(sources_frag_spv)},
        {"effects", zinth::test::spirv(effects_frag_spv)},
        {"composite", zinth::test::spirv(composite_frag_spv)},
        {"hdr_post", zinth::test::spirv(hdr_post_frag_spv)},
        {"blit", zinth::test::spirv(blit_frag_spv)},
    };
    for (const auto& [shader, spirv] : shaders) {
        std::map<std::string, std::uint32_t> expected;
        for (const SpecConstant& c : SPEC_CONSTANTS) {
            // Matches on the label, so each label here must equal the shader string used in
            // SPEC_CONSTANTS.
            if (c.shader == shader) expected[std::string(c.name)] = c.id;
        }
        // Every SpecId-decorated id is compared, so a constant that one side declares and the
        // other lacks also fails.
        EXPECT_EQ(decorations(spirv, DECORATION_SPEC_ID), expected) << shader;
    }
}

}  // namespace
