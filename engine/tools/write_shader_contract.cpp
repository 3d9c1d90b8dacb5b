// Prints renderer/shader_contract.hpp as GLSL: the counts, the codes and the uniform block that
// the shaders include as "shader_contract.glsl". Run by the build before the shaders compile.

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
    if (name.starts_with("gen:")) name.remove_prefix(4);
    std::string out(prefix);
    out += '_';
    for (char c : name) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Codes that the shaders compare against float uniforms, one constant per enumerator.
template <class E>
void float_codes(std::ostream& out, std::string_view prefix) {
    for (std::size_t i = 0; i < protocol::enum_count<E>; ++i) {
        out << "const float " << constant_name(prefix, protocol::EnumTraits<E>::names[i]) << " = "
            << protocol::numeric_code(static_cast<E>(i)) << ".0;\n";
    }
}

void write_contract(std::ostream& out) {
    out << "// Generated at build time from renderer/shader_contract.hpp by tools/write_shader_contract.cpp.\n"
           "#ifndef ZINTH_SHADER_CONTRACT_GLSL\n"
           "#define ZINTH_SHADER_CONTRACT_GLSL\n\n";
    out << "const uint LAYER_COUNT = " << protocol::LAYER_COUNT << "u;\n";
    out << "const uint EFFECTS_PER_LAYER = " << protocol::EFFECTS_PER_LAYER << "u;\n";
    out << "const uint EFFECT_SLOTS = " << EFFECT_SLOTS << "u;\n\n";

    out << "// Generator numbers, as layer_sources[i].x carries them and source variants take them.\n";
    out << "const int GENERATOR_COUNT = " << GENERATOR_COUNT << ";\n";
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

    out << "\nlayout(std140, set = 0, binding = 0) uniform FrameUniforms {\n";
    for (const UniformMember& m : FRAME_UNIFORM_MEMBERS) {
        std::ostringstream declaration;
        declaration << "vec4 " << m.name;
        if (m.count != 0) declaration << '[' << m.count << ']';
        declaration << ';';
        out << "    " << std::left << std::setw(28) << declaration.str() << "// offset " << m.offset << ": "
            << m.components[0] << ", " << m.components[1] << ", " << m.components[2] << ", " << m.components[3]
            << "\n";
    }
    out << "} frame;\n\n#endif\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.glsl\n", argv[0]);
        return 2;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    write_contract(file);
    file.close();
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
