// Prints renderer/shader_contract.hpp as GLSL: the counts, the codes, the resource bindings, the
// specialisation constant ids, which effects move coordinates and the uniform block, that the shaders include as
// "shader_contract.glsl". Run by the build before the shaders compile; the file is rewritten only
// when its text changes, so that a touch of the header that changes nothing compiles no shader.

#include "renderer/shader_contract.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace zinth::engine::renderer;
namespace protocol = zinth::protocol;

// "gen:molten-flow" or "color_dodge" with a prefix: "GENERATOR_MOLTEN_FLOW", "BLEND_COLOR_DODGE".
std::string constant_name(std::string_view prefix, std::string_view name) {
    // Only a leading "gen:" is removed; other names pass through as they are. For example,
    // "gen:molten-flow" becomes "molten-flow" here, and then "GENERATOR_MOLTEN_FLOW" after the
    // loop below.
    if (name.starts_with("gen:")) name.remove_prefix(4);
    std::string out(prefix);
    out += '_';
    out += name;
    // The prefix and the name go through the same loop, so a lower-case prefix is upper-cased too.
    // Casting to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : out) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Codes that the shaders compare against float uniforms, one constant per enumerator.
template <class E>
void float_codes(std::ostream& out, std::string_view prefix) {
    // The name at index i is paired with the enumerator cast from i. The value printed is
    // numeric_code of that enumerator, which this loop does not require to equal i.
    for (std::size_t i = 0; i < protocol::enum_count<E>; ++i) {
        // Appending ".0" makes the printed whole-number code a GLSL float literal, so the shaders
        // compare float uniforms against float constants.
        out << "const float " << constant_name(prefix, protocol::EnumTraits<E>::names[i]) << " = "
            << protocol::numeric_code(static_cast<E>(i)) << ".0;\n";
    }
}

// The effects of one reach as a test of a float code, one range per run of consecutive codes.
void effect_reach_test(std::ostream& out, std::string_view function, EffectReach reach) {
    using protocol::EffectKind;
    // This emits one GLSL function whose body is a chain of range tests joined by "||".
    out << "bool " << function << "(float code) {\n    return ";
    bool first = true;
    for (std::size_t i = 0; i < protocol::enum_count<EffectKind>; ++i) {
        if (effect_reach(static_cast<EffectKind>(i)) != reach) continue;
        // A run extends while the next kind has the same reach. If kinds 2, 3 and 4 and kind 7
        // match, the output is two ranges: one from kind 2's constant to kind 4's, and one for
        // kind 7 alone.
        std::size_t last = i;
        while (last + 1 < protocol::enum_count<EffectKind> && effect_reach(static_cast<EffectKind>(last + 1)) == reach)
            ++last;
        const auto name = [](std::size_t k) { return constant_name("EFFECT", protocol::EnumTraits<EffectKind>::names[k]); };
        // Each bound is the run's first or last constant widened by half a unit, so a code near a
        // whole number still falls inside. The line separator aligns continuation lines under
        // "return ".
        out << (first ? "" : " ||\n           ") << "(code >= " << name(i) << " - 0.5 && code < " << name(last)
            << " + 0.5)";
        first = false;
        // Jumping i to the run's end lets the loop's ++i resume after the run, so no kind is
        // tested twice.
        i = last;
    }
    // If no kind has this reach, the body is "return false;".
    out << (first ? "false" : "") << ";\n}\n";
}

// The order matters. The header guard opens first and closes last. The EFFECT_ constants must
// precede effect_moves_coordinates, which names them, and FRAME_SET and FRAME_UNIFORMS_BINDING
// must precede the layout that uses them.
void write_contract(std::ostream& out) {
    out << "// Generated at build time from renderer/shader_contract.hpp by tools/write_shader_contract.cpp.\n"
           "#ifndef ZINTH_SHADER_CONTRACT_GLSL\n"
           "#define ZINTH_SHADER_CONTRACT_GLSL\n\n";
    out << "const uint LAYER_COUNT = " << protocol::LAYER_COUNT << "u;\n";
    out << "const uint EFFECTS_PER_LAYER = " << protocol::EFFECTS_PER_LAYER << "u;\n";
    out << "const uint EFFECT_SLOTS = " << EFFECT_SLOTS << "u;\n\n";

    out << "// Generator numbers, as layer_sources[i].x carries them and source variants take them.\n";
    out << "const int GENERATOR_COUNT = " << GENERATOR_COUNT << ";\n";
    // Generator numbers are 1-based, so GENERATOR_IDS[0] gets 1 and the last generator gets
    // GENERATOR_COUNT.
    for (std::size_t i = 0; i < GENERATOR_COUNT; ++i)
        out << "const int " << constant_name("GENERATOR", protocol::GENERATOR_IDS[i]) << " = " << i + 1 << ";\n";
    out << "const int MEDIA_SOURCE_VARIANT = " << MEDIA_SOURCE_VARIANT << ";\n\n";

    out << "// Composite variants, per layer: general, skipped, or 1 + 2 x blend code + (1 when in B).\n";
    out << "const int COMPOSITE_GENERAL = " << COMPOSITE_GENERAL << ";\n";
    out << "const int COMPOSITE_SKIPPED = " << COMPOSITE_SKIPPED << ";\n\n";

    out << "// Effect codes (effect_controls[n].x); the empty slot's is 0.\n";
    out << "const float EFFECT_EMPTY = " << protocol::EMPTY_EFFECT_CODE << ".0;\n";
    float_codes<protocol::EffectKind>(out, "EFFECT");
    out << "\n// Modulation codes (effect_modulation[n].x).\n";
    float_codes<protocol::ModulationSource>(out, "MODULATION");
    out << "\n// Blend codes (layer_controls[i].w).\n";
    float_codes<protocol::BlendMode>(out, "BLEND");

    out << "\n// Effects that sample their input at coordinates they move; the others read the pixel's own\n"
           "// texel, and the neighbour effects texels beside it.\n";
    effect_reach_test(out, "effect_moves_coordinates", EffectReach::MovedCoordinates);

    out << "\n// Resource groups: the frame block, and input groups of textures at bindings 0 to count - 1\n"
           "// with their sampler after them.\n";
    out << "const uint FRAME_SET = " << FRAME_SET << "u;\n";
    out << "const uint FRAME_UNIFORMS_BINDING = " << FRAME_UNIFORMS_BINDING << "u;\n";
    out << "const uint INPUT_SET = " << INPUT_SET << "u;\n";
    out << "const uint BLIT_SET = " << BLIT_SET << "u;\n";
    // Each sampler binding is computed by sampler_binding from its group's texture count rather
    // than written as a literal.
    out << "const uint MEDIA_SAMPLER_BINDING = " << sampler_binding(MEDIA_TEXTURES) << "u;\n";
    out << "const uint PROCESSED_LAYERS_SAMPLER_BINDING = " << sampler_binding(PROCESSED_LAYER_TEXTURES) << "u;\n";
    out << "const uint IMAGE_BINDING = " << IMAGE_BINDING << "u;\n";
    out << "const uint IMAGE_SAMPLER_BINDING = " << sampler_binding(IMAGE_TEXTURES) << "u;\n";

    // The blit reads no frame uniforms, and its own group 0 would alias the block's binding.
    out << "\n// Specialisation constant ids, by shader: sources.frag declares\n"
           "// layout(constant_id = SOURCES_FOLDED_1_EFFECT_ID) const int FOLDED_1_EFFECT.\n";
    // Each id's name joins the shader and the constant name, then appends "_ID". For example,
    // shader "sources" with name "folded_1_effect" gives SOURCES_FOLDED_1_EFFECT_ID.
    for (const SpecConstant& c : SPEC_CONSTANTS)
        out << "const uint " << constant_name(c.shader, c.name) << "_ID = " << c.id << "u;\n";

    out << "\n#ifndef ZINTH_WITHOUT_FRAME_UNIFORMS\n";
    out << "layout(std140, set = FRAME_SET, binding = FRAME_UNIFORMS_BINDING) uniform FrameUniforms {\n";
    // Every member is declared as a vec4, or as an array of vec4 when its count is not zero.
    for (const UniformMember& m : FRAME_UNIFORM_MEMBERS) {
        std::ostringstream declaration;
        declaration << "vec4 " << m.name;
        if (m.count != 0) declaration << '[' << m.count << ']';
        declaration << ';';
        // setw(28) pads the declaration so the offset comments line up in one column. setw applies
        // to this one output only, while std::left stays set on the stream.
        out << "    " << std::left << std::setw(28) << declaration.str() << "// offset " << m.offset << ": "
            << m.components[0] << ", " << m.components[1] << ", " << m.components[2] << ", " << m.components[3]
            << "\n";
    }
    // This closes the block, then the ZINTH_WITHOUT_FRAME_UNIFORMS conditional, then the header
    // guard, in that nesting order.
    out << "} frame;\n#endif\n\n#endif\n";
}

}  // namespace

// The exit status is 2 for wrong arguments, 1 when writing fails, and 0 when the file was written
// or was already identical.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.glsl\n", argv[0]);
        return 2;
    }
    // The whole text is built in memory first, so it can be compared with the existing file before
    // anything is written.
    std::ostringstream text;
    write_contract(text);
    {
        // Binary mode makes the comparison byte for byte, with no newline translation. A file that
        // does not exist leaves the stream failed, so the test below falls through to writing.
        std::ifstream existing(argv[1], std::ios::binary);
        std::ostringstream before;
        before << existing.rdbuf();
        // When the text is unchanged, the program returns without opening the file for writing, so
        // the file's timestamp stays as it was.
        if (existing && before.str() == text.str()) return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text.str();
    // The file is closed before the check, so a failure while flushing on close also shows up in
    // !file.
    file.close();
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
