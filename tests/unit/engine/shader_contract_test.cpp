// The compiled shaders' uniform block against the C++ FrameUniforms: the member names, their
// offsets and array lengths as the SPIR-V declares them, for every shader that reads the block.

#include <cstdint>  // before the generated SPIR-V headers, which use uint32_t

#include "renderer/shader_contract.hpp"
#include "shader_pass.hpp"

#include "composite_frag.spv.h"
#include "effects_frag.spv.h"
#include "hdr_post_frag.spv.h"
#include "sources_frag.spv.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

using zinth::engine::renderer::FRAME_UNIFORM_MEMBERS;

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
            const char c = static_cast<char>((word >> (8 * byte)) & 0xffu);
            if (c == '\0') return text;
            text += c;
        }
    }
    return text;
}

// The members of the struct type named `block` in a SPIR-V module.
std::vector<BlockMember> block_members(std::span<const std::uint32_t> spirv, const std::string& block) {
    constexpr std::uint32_t OP_NAME = 5, OP_MEMBER_NAME = 6, OP_CONSTANT = 43, OP_TYPE_ARRAY = 28,
                            OP_TYPE_STRUCT = 30, OP_MEMBER_DECORATE = 72, DECORATION_OFFSET = 35;
    std::map<std::uint32_t, std::string> names;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> member_names;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> offsets;
    std::map<std::uint32_t, std::uint32_t> constants;
    std::map<std::uint32_t, std::uint32_t> array_length_ids;
    std::map<std::uint32_t, std::vector<std::uint32_t>> structs;
    for (std::size_t at = 5; at < spirv.size();) {
        const std::uint32_t count = spirv[at] >> 16;
        const std::uint32_t op = spirv[at] & 0xffffu;
        if (count == 0 || at + count > spirv.size()) break;
        const auto operands = spirv.subspan(at + 1, count - 1);
        if (op == OP_NAME) names[operands[0]] = literal_string(operands.subspan(1));
        if (op == OP_MEMBER_NAME) member_names[{operands[0], operands[1]}] = literal_string(operands.subspan(2));
        if (op == OP_MEMBER_DECORATE && operands[2] == DECORATION_OFFSET) offsets[{operands[0], operands[1]}] = operands[3];
        if (op == OP_CONSTANT && operands.size() == 3) constants[operands[1]] = operands[2];
        if (op == OP_TYPE_ARRAY) array_length_ids[operands[0]] = operands[2];
        if (op == OP_TYPE_STRUCT) structs[operands[0]].assign(operands.begin() + 1, operands.end());
        at += count;
    }
    for (const auto& [id, types] : structs) {
        if (names[id] != block) continue;
        std::vector<BlockMember> members;
        for (std::uint32_t m = 0; m < types.size(); ++m) {
            const auto length = array_length_ids.find(types[m]);
            members.push_back({member_names[{id, m}], offsets[{id, m}],
                               length == array_length_ids.end() ? 0u : constants[length->second]});
        }
        return members;
    }
    return {};
}

TEST(ShaderContract, EveryShaderDeclaresTheBlockAsTheCppStructLaysItOut) {
    const std::pair<const char*, std::span<const std::uint32_t>> shaders[] = {
        {"sources", zinth::test::spirv(sources_frag_spv)},
        {"effects", zinth::test::spirv(effects_frag_spv)},
        {"composite", zinth::test::spirv(composite_frag_spv)},
        {"hdr_post", zinth::test::spirv(hdr_post_frag_spv)},
    };
    for (const auto& [shader, spirv] : shaders) {
        const std::vector<BlockMember> members = block_members(spirv, "FrameUniforms");
        ASSERT_EQ(members.size(), FRAME_UNIFORM_MEMBERS.size()) << shader;
        for (std::size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].name, FRAME_UNIFORM_MEMBERS[i].name) << shader << " member " << i;
            EXPECT_EQ(members[i].offset, FRAME_UNIFORM_MEMBERS[i].offset) << shader << " " << members[i].name;
            EXPECT_EQ(members[i].count, FRAME_UNIFORM_MEMBERS[i].count) << shader << " " << members[i].name;
        }
    }
}

}  // namespace
