/*
 * Computes on the CPU, pixel by pixel, what the renderer's fragment shaders should draw, so tests
 * can hold GPU images against it. The stages are separate functions that a test chains through
 * Images. source_pixel places a layer and either runs one of sixteen procedural generators through
 * generator_color or samples media. effect_pixel warps UVs, resamples and applies one effect slot,
 * scaled by slot_amount. composite_pixel blends eight layers, and hdr_post_pixel adds bloom, tone
 * mapping, vignette, grain and blackout. Every stage only reads the Uniforms; to_half and compare
 * mimic half-float storage and judge the match.
 */
#include "shader_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace zinth::test::shader_ref {
namespace {

using protocol::BlendMode;
using protocol::EffectKind;
using protocol::ModulationSource;

// TAU is a full turn (2·PI); angles from atan2_any lie in (-PI, PI], so adding PI or dividing by
// TAU maps them into one turn.
constexpr float PI = 3.14159265359f;
constexpr float TAU = 6.28318530718f;

// Component-wise vector arithmetic in the manner of shader vectors; a scalar operand applies to
// every component, so V2{1, 2} - 0.5f gives {0.5, 1.5}.
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(V2 a, V2 b) { return {a.x * b.x, a.y * b.y}; }
V2 operator/(V2 a, V2 b) { return {a.x / b.x, a.y / b.y}; }
V2 operator+(V2 a, float s) { return {a.x + s, a.y + s}; }
V2 operator-(V2 a, float s) { return {a.x - s, a.y - s}; }
V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
V2 operator*(float s, V2 a) { return {s * a.x, s * a.y}; }
V2 operator/(V2 a, float s) { return {a.x / s, a.y / s}; }

V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
V3 operator+(V3 a, float s) { return {a.x + s, a.y + s, a.z + s}; }
V3 operator-(V3 a, float s) { return {a.x - s, a.y - s, a.z - s}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 operator/(V3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
V3 operator-(float s, V3 a) { return {s - a.x, s - a.y, s - a.z}; }

V4 operator+(V4 a, V4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
V4 operator-(V4 a, V4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
V4 operator*(V4 a, float s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }

float dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(V2 a) { return std::sqrt(dot(a, a)); }
V2 floor(V2 a) { return {std::floor(a.x), std::floor(a.y)}; }
V2 fract2(V2 a) { return {fract(a.x), fract(a.y)}; }
V2 abs(V2 a) { return {std::fabs(a.x), std::fabs(a.y)}; }
V3 abs(V3 a) { return {std::fabs(a.x), std::fabs(a.y), std::fabs(a.z)}; }
V2 sin(V2 a) { return {std::sin(a.x), std::sin(a.y)}; }
// Right-handed cross product; hue_rotate uses it for the Rodrigues rotation term.
V3 cross(V3 a, V3 b) { return {a.y * b.z - b.y * a.z, a.z * b.x - b.z * a.x, a.x * b.y - b.x * a.y}; }
V3 max(V3 a, float s) { return {std::max(a.x, s), std::max(a.y, s), std::max(a.z, s)}; }

// The lerp overloads extrapolate when s leaves [0, 1]: hdr_post_pixel passes 1.06 and the
// Saturation effect passes up to 2.
float lerp(float a, float b, float s) { return a + (b - a) * s; }
V2 lerp(V2 a, V2 b, float s) { return a + (b - a) * s; }
V3 lerp(V3 a, V3 b, float s) { return a + (b - a) * s; }
V4 lerp(V4 a, V4 b, float s) { return a + (b - a) * s; }

float clamp01(float x) { return std::clamp(x, 0.0f, 1.0f); }
// A value equal to the edge counts as past it, so step(0.5, 0.5) is 1.
float step(float edge, float x) { return x < edge ? 0.0f : 1.0f; }
// Zero and negative bases give 0 rather than the NaN that std::pow returns for a negative base
// with a fractional exponent.
float pow_pos(float x, float y) { return x > 0.0f ? std::pow(x, y) : 0.0f; }

// The weights sum to 1, so a grey (v, v, v) has luma v.
float luma(V3 c) { return dot(c, V3{0.2126f, 0.7152f, 0.0722f}); }

// Codes arrive as floats, so each code owns the half-open band [row - 0.5, row + 0.5); row 3
// matches 2.5 up to, but not including, 3.5.
bool is_code(float code, float row) { return code >= row - 0.5f && code < row + 0.5f; }

// The shaders' codes, from the protocol's enumerations.
template <class E>
float code_of(E value) {
    // The protocol's numeric code for an enumerator, as a float so it can be compared with the
    // float codes in the uniforms.
    return static_cast<float>(protocol::numeric_code(value));
}
template <class E>
bool is_code(float code, E value) {
    return is_code(code, code_of(value));
}

// Rounds k to the nearest whole number and clamps it to 1..16: 3.4 gives 3, 0.6 gives 1 and 20
// gives 16. It picks both the generator and the palette row.
int generator_index(float k) { return static_cast<int>(std::clamp(std::floor(k + 0.5f), 1.0f, 16.0f)); }

// Both sides are floored at 1 so that dividing by the resolution never divides by zero.
V2 resolution(const Uniforms& u) { return {std::max(u.time_resolution.width, 1.0f), std::max(u.time_resolution.height, 1.0f)}; }

// Fragment coordinates sit at pixel centres, so pixel (0, 0) maps to (0.5, 0.5).
V2 pixel_centre(int px, int py) { return {static_cast<float>(px) + 0.5f, static_cast<float>(py) + 0.5f}; }

}  // namespace

// Clamps to the edge texels; the image must have at least one row and one column.
V4 Image::fetch(int x, int y) const { return at(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1)); }

// Bilinear filtering with texel centres at (i + 0.5) / width, clamped at the edges by fetch. With
// width 4 and uv.x 0.5, x is 1.5, so the result is the average of texels 1 and 2.
V4 Image::sample(V2 uv) const {
    float x = uv.x * static_cast<float>(width) - 0.5f;
    float y = uv.y * static_cast<float>(height) - 0.5f;
    float x0 = std::floor(x);
    float y0 = std::floor(y);
    float fx = x - x0;
    float fy = y - y0;
    int ix = static_cast<int>(x0);
    int iy = static_cast<int>(y0);
    V4 top = lerp(fetch(ix, iy), fetch(ix + 1, iy), fx);
    V4 bottom = lerp(fetch(ix, iy + 1), fetch(ix + 1, iy + 1), fx);
    return lerp(top, bottom, fy);
}

// frexp gives v = m·2^exponent with m in [0.5, 1), so 11 significant bits means a step of
// 2^(exponent - 11). Zero, infinities and NaN pass through unchanged.
float to_half(float v) {
    // Round to 11 significant bits (round to nearest even); the test values stay in the
    // normal half range, where this is what a half-float store does.
    if (v == 0.0f || !std::isfinite(v)) {
        return v;
    }
    int exponent = 0;
    std::frexp(v, &exponent);
    // An exponent below -13 means a magnitude under 2^-14, which is half-float subnormal range,
    // where the step is fixed at 2^-24.
    if (exponent < -13) {
        return std::nearbyint(v * std::ldexp(1.0f, 24)) * std::ldexp(1.0f, -24);
    }
    // For v = 1.0005, exponent is 1 and scale is 1024; 1024.512 rounds to 1025, giving
    // 1.0009765625. nearbyint follows the current rounding mode, which is ties-to-even by default.
    float scale = std::ldexp(1.0f, 11 - exponent);
    return std::nearbyint(v * scale) / scale;
}

// Returns a copy with every channel of every texel rounded as an Rgba16Float target would store
// it.
Image to_half(const Image& image) {
    Image out = image;
    for (V4& t : out.texels) {
        t = {to_half(t.x), to_half(t.y), to_half(t.z), to_half(t.w)};
    }
    return out;
}

// Always measured from the floor, so negative inputs wrap upward: fract(-0.25) is 0.75.
float fract(float x) { return x - std::floor(x); }

// The edges may run downward: smoothstep_any(1.45, 0.05, r) is 1 for r ≤ 0.05 and 0 for r ≥ 1.45.
// That is how the generators fade with radius.
float smoothstep_any(float e0, float e1, float x) {
    float s = clamp01((x - e0) / (e1 - e0));
    return s * s * (3.0f - 2.0f * s);
}

// Returns 0 at the origin and maps -PI to PI, so the result always lies in (-PI, PI]; atan2(-0.0,
// -1) would otherwise give -PI.
float atan2_any(float y, float x) {
    if (x == 0.0f && y == 0.0f) {
        return 0.0f;
    }
    float a = std::atan2(y, x);
    return a <= -PI ? PI : a;
}

// Turns q by -angle in the counter-clockwise sense: q = (1, 0) with angle PI/2 gives (0, -1).
V2 rotate2(V2 q, float angle) {
    float c = std::cos(angle);
    float s = std::sin(angle);
    return {q.x * c + q.y * s, -q.x * s + q.y * c};
}

// Pseudo-random value in [0, 1) from fract of a mixed product; equal inputs always give equal
// outputs, which lets the GPU and the CPU agree on noise.
float hash12(V2 q) {
    V3 h{fract(q.x * 0.1031f), fract(q.y * 0.1031f), fract(q.x * 0.1031f)};
    float d = h.x * (h.y + 33.33f) + h.y * (h.z + 33.33f) + h.z * (h.x + 33.33f);
    h = h + d;
    return fract((h.x + h.y) * h.z);
}

// The offset second call makes the two components differ for the same cell.
V2 hash22(V2 q) { return {hash12(q), hash12(q + V2{19.19f, 7.73f})}; }

// Hashes the four lattice corners around q and blends them with the Hermite weight f²(3 - 2f). The
// weight has zero slope at cell edges, and the result stays within the range of the corner values.
float value_noise(V2 q) {
    V2 c = floor(q);
    V2 f = fract2(q);
    V2 u = f * f * (V2{3.0f, 3.0f} - f * 2.0f);
    float h_a = hash12(c);
    float h_b = hash12(c + V2{1.0f, 0.0f});
    float h_c = hash12(c + V2{0.0f, 1.0f});
    float h_d = hash12(c + V2{1.0f, 1.0f});
    return lerp(lerp(h_a, h_b, u.x), lerp(h_c, h_d, u.x), u.y);
}

// Four octaves weighted 0.52, 0.26, 0.13 and 0.065, which sum to 0.975, so the result lies in [0,
// 0.975). Each octave scales q by 2.03, turns it and shifts it, so the octave grids do not line
// up.
float fbm(V2 q) {
    float sum = 0.0f;
    float weight = 0.52f;
    for (int octave = 0; octave < 4; ++octave) {
        sum += value_noise(q) * weight;
        q = rotate2(q * 2.03f, 0.58f) + V2{7.1f, -3.7f};
        weight *= 0.5f;
    }
    return sum;
}

// Equals 1 at d = 0 and falls to 1/e at |d| = width: d = 0.034 with width 0.034 gives about 0.368.
// The width floor keeps the division finite.
float line_glow(float d, float width) { return std::exp(-std::fabs(d) / std::max(width, 0.0001f)); }

// n·(1, 1.732) is close to the unit vector at 60 degrees, so the max of the two projections minus
// 1 is zero on a hexagon with flat sides at distance 1, negative inside and positive outside.
float sd_hex(V2 q) {
    V2 h = abs(q);
    float n = 1.0f / std::sqrt(1.0f + 1.732f * 1.732f);
    return std::max(dot(h, V2{n, 1.732f * n}), h.x) - 1.0f;
}

// Clamps each band to [0, 1], then raises it to 0.72, which lifts quiet levels: 0.25 becomes about
// 0.369 while 0 and 1 stay put.
V4 audio_level(const Uniforms& u) {
    V4 a{u.audio.low, u.audio.mid, u.audio.high, u.audio.rms};
    return {pow_pos(clamp01(a.x), 0.72f), pow_pos(clamp01(a.y), 0.72f), pow_pos(clamp01(a.z), 0.72f),
            pow_pos(clamp01(a.w), 0.72f)};
}

// Three 16-row tables share a row picked by the generator number; phase moves the colour from dark
// through middle to light.
V3 scene_palette(float k, float phase, V3 tint) {
    static const V3 dark[16] = {
        {0.003f, 0.006f, 0.012f}, {0.025f, 0.002f, 0.014f}, {0.002f, 0.006f, 0.022f}, {0.002f, 0.014f, 0.025f},
        {0.003f, 0.008f, 0.014f}, {0.018f, 0.002f, 0.026f}, {0.002f, 0.012f, 0.014f}, {0.004f, 0.008f, 0.022f},
        {0.001f, 0.003f, 0.012f}, {0.012f, 0.004f, 0.022f}, {0.008f, 0.002f, 0.016f}, {0.001f, 0.009f, 0.014f},
        {0.014f, 0.003f, 0.006f}, {0.010f, 0.002f, 0.020f}, {0.002f, 0.008f, 0.020f}, {0.002f, 0.008f, 0.018f}};
    static const V3 middle[16] = {
        {0.055f, 0.14f, 0.24f}, {0.82f, 0.10f, 0.32f}, {0.08f, 0.28f, 0.72f},  {0.04f, 0.68f, 0.58f},
        {0.02f, 0.72f, 0.88f},  {0.78f, 0.08f, 0.58f}, {0.04f, 0.46f, 0.42f},  {0.18f, 0.48f, 1.05f},
        {0.12f, 0.24f, 0.62f},  {0.62f, 0.12f, 0.78f}, {0.72f, 0.16f, 0.42f},  {0.02f, 0.68f, 0.72f},
        {0.72f, 0.14f, 0.08f},  {0.58f, 0.10f, 0.82f}, {0.08f, 0.36f, 0.72f},  {0.035f, 0.46f, 0.78f}};
    static const V3 light[16] = {
        {1.36f, 1.54f, 1.72f}, {1.65f, 0.92f, 0.22f}, {0.52f, 0.95f, 1.55f}, {0.76f, 0.36f, 1.35f},
        {0.88f, 1.25f, 1.45f}, {1.50f, 0.84f, 0.26f}, {1.16f, 0.88f, 0.38f}, {1.15f, 0.28f, 0.92f},
        {0.82f, 1.12f, 1.55f}, {0.22f, 1.10f, 1.22f}, {1.35f, 0.72f, 0.82f}, {0.70f, 1.40f, 1.22f},
        {1.55f, 0.92f, 0.28f}, {1.32f, 0.72f, 1.18f}, {1.12f, 0.42f, 0.82f}, {1.62f, 0.68f, 0.18f}};
    // generator_index is 1-based, so this row is always within 0..15.
    int row = generator_index(k) - 1;
    float s = clamp01(phase);
    // The two ramps overlap on 0.60..0.66. Phase 0 returns the dark row and phase 1 the light row
    // before the tint is applied.
    V3 c = lerp(dark[row], middle[row], smoothstep_any(0.02f, 0.66f, s));
    c = lerp(c, light[row], smoothstep_any(0.60f, 1.0f, s));
    // Pulls 12 % of the way toward a tinted version, so the layer colour only shades the palette.
    return lerp(c, c * 0.82f + tint * 0.32f, 0.12f);
}

// Rodrigues rotation about the grey axis (1, 1, 1)/√3; the grey component of c is kept, and an
// angle of 0 returns c.
V3 hue_rotate(V3 c, float angle) {
    float n = 1.0f / std::sqrt(3.0f);
    V3 k{n, n, n};
    float cos_a = std::cos(angle);
    return c * cos_a + cross(k, c) * std::sin(angle) + k * dot(k, c) * (1.0f - cos_a);
}

namespace {

using G = GeneratorInput;
using O = GeneratorOutput;

// Each generator maps one GeneratorInput to value (main brightness), accent (highlight), hue
// (palette phase) and atmosphere (faint fill); generator_color colours these through
// scene_palette. This one domain-warps fbm with two drifting fbm fields.
O liquid_chrome(const G& g) {
    V2 drift{g.t * 0.055f, -g.t * 0.038f};
    V2 warp = V2{fbm(g.p * 0.92f + drift), fbm(g.p * 0.92f - drift + 8.4f)} - 0.5f;
    float field = fbm(g.p * 1.34f + warp * (2.35f + g.a.y * 1.15f));
    float detail = fbm(g.p * 3.1f - warp * 1.7f - drift * 0.7f);
    float surface = field * 0.74f + detail * 0.26f;
    // The pattern |fract(x) - 0.5| - 0.455 is near zero only where x is close to a whole number,
    // so line_glow draws thin contour lines at those levels; the same idiom recurs in later
    // generators.
    float contour_a = line_glow(std::fabs(fract(surface * 4.6f + g.t * 0.018f + g.a.x * 0.18f) - 0.5f) - 0.455f, 0.034f);
    float contour_b = line_glow(std::fabs(fract(surface * 8.7f - g.t * 0.012f) - 0.5f) - 0.482f, 0.018f);
    float reflection = pow_pos(smoothstep_any(0.46f, 0.82f, surface), 2.4f);
    O o;
    o.value = surface * 0.075f + reflection * 0.11f + contour_a * (0.82f + g.b * 0.08f);
    o.accent = contour_b * 1.28f + contour_a * contour_b * 0.86f;
    o.hue = clamp01(surface * 0.78f + warp.x * 0.16f + 0.06f);
    o.atmosphere = fbm(g.p * 0.44f - drift) * 0.018f;
    return o;
}

// Spiral arms come from an angle term plus a radius term; time turns them, and the high band (a.z)
// tightens the winding.
O solar_veil(const G& g) {
    float spiral = g.theta * 6.0f + g.r * (8.0f + g.a.z * 2.8f) - g.t * 0.52f;
    float petal = pow_pos(0.5f + 0.5f * std::cos(spiral + std::sin(g.r * 5.0f - g.t * 0.3f)), 3.0f);
    float veil = line_glow(std::sin(spiral) * 0.23f + g.r - (0.56f + g.b * 0.070f + g.a.x * 0.075f), 0.10f);
    float halo = std::exp(-std::fabs(g.r - 0.52f) * 10.0f);
    O o;
    // The descending smoothstep fades the whole figure out between r = 0.05 and r = 1.45.
    o.value = (petal * 0.72f + veil * 1.18f + halo * 0.32f) * smoothstep_any(1.45f, 0.05f, g.r);
    o.accent = std::exp(-g.r * 7.0f) * 2.4f + veil * veil * 0.65f;
    o.hue = 0.28f + petal * 0.48f + g.r * 0.12f;
    o.atmosphere = std::exp(-g.r * 1.7f) * 0.045f;
    return o;
}

// Depth grows as 1/r, with r floored at 0.028, so depth stays below about 7.9 × (1 + 0.22·a.x)
// near the centre. Rings of constant depth then read as arches receding toward the middle.
O infinity_cathedral(const G& g) {
    float depth = 0.22f * (1.0f + g.a.x * 0.22f) / std::max(g.r, 0.028f);
    float corridor = std::fabs(fract(depth * 1.55f - g.t * 0.22f) - 0.5f);
    float ribs = std::fabs(fract(g.theta / TAU * 12.0f + depth * 0.13f) - 0.5f);
    float arches = line_glow(corridor - 0.43f, 0.045f) * smoothstep_any(0.03f, 0.17f, g.r);
    float columns = line_glow(ribs - 0.47f, 0.025f) * smoothstep_any(1.35f, 0.08f, g.r);
    float vanishing = std::exp(-g.r * 14.0f) * (2.2f + g.b * 0.55f);
    O o;
    o.value = arches * (0.95f + g.a.y * 0.18f) + columns * (0.62f + g.a.z * 0.32f) + vanishing;
    o.accent = vanishing + arches * columns * 1.8f;
    o.hue = clamp01(0.48f + std::sin(g.theta * 3.0f + depth * 0.42f) * 0.28f);
    o.atmosphere = std::exp(-g.r * 2.3f) * 0.035f;
    return o;
}

// Two ribbons whose centre lines are sine curves bent by cloud noise; line_glow of the vertical
// distance to each centre line gives their brightness.
O aurora_field(const G& g) {
    V2 q = rotate2(g.p, -0.16f);
    float cloud = fbm(V2{q.x * 0.72f + g.t * 0.045f, q.y * 1.1f});
    float center_a = std::sin(q.x * (1.45f + g.a.z * 0.35f) + g.t * 0.38f) * (0.28f + g.a.x * 0.11f) +
                     (cloud - 0.5f) * (0.62f + g.a.y * 0.18f);
    float center_b = std::sin(q.x * 0.92f - g.t * 0.24f + 2.2f) * 0.38f - (cloud - 0.5f) * 0.36f;
    float ribbon_a = line_glow(q.y - center_a, 0.11f + g.a.y * 0.02f);
    float ribbon_b = line_glow(q.y - center_b, 0.16f);
    O o;
    o.value = ribbon_a * 1.32f + ribbon_b * 0.58f;
    o.accent = ribbon_a * ribbon_a * ribbon_a * (0.75f + g.b * 0.32f);
    o.hue = clamp01(q.x * 0.16f + cloud * 0.72f + 0.42f);
    o.atmosphere = cloud * 0.055f;
    return o;
}

// Divides by the distance above a horizon line, floored at 0.08 and 0.06, to fake a perspective
// floor grid; vertical grid lines converge and horizontal ones scroll with time.
O laser_architecture(const G& g) {
    V2 q = rotate2(g.p, std::sin(g.t * 0.08f) * 0.08f);
    float horizon = q.y + 1.32f + g.a.x * 0.085f;
    float perspective = q.x / std::max(horizon, 0.08f);
    float floor_depth = 0.42f / std::max(horizon, 0.06f);
    float vertical = line_glow(std::fabs(fract(perspective * 3.0f) - 0.5f) - 0.47f, 0.018f);
    float horizontal = line_glow(std::fabs(fract(floor_depth * 3.2f - g.t * 0.24f) - 0.5f) - 0.47f, 0.024f);
    float pillars = line_glow(std::fabs(std::fabs(q.x) - (0.52f + std::sin(g.t * 0.2f) * 0.06f)) - 0.02f, 0.018f) *
                    smoothstep_any(1.1f, -0.55f, q.y);
    O o;
    o.value = (vertical + horizontal) * smoothstep_any(-1.18f, -0.35f, q.y) + pillars * 1.4f;
    o.accent = vertical * horizontal * 2.2f + pillars * g.b * 0.55f;
    o.hue = 0.45f + floor_depth * 0.08f;
    o.atmosphere = std::exp(-std::fabs(q.y + 0.18f) * 5.0f) * 0.035f;
    return o;
}

// Twenty-four particles orbit the centre. Their radii, speeds and brightness come from hash12 of a
// seed that includes the layer, so each layer gets its own swarm.
O particle_bloom(const G& g) {
    float particles = 0.0f;
    float hot = 0.0f;
    for (int index = 0; index < 24; ++index) {
        float seed = static_cast<float>(index) * 13.17f + g.layer * 7.3f;
        float orbit_radius = (0.10f + pow_pos(hash12(V2{seed, 2.0f}), 0.72f) * 1.12f) * (1.0f + g.a.x * 0.14f);
        float orbit_angle = seed + g.t * (0.09f + hash12(V2{seed, 4.0f}) * 0.14f) +
                            std::sin(g.t * 0.13f + seed) * (0.42f + g.a.y * 0.16f);
        V2 position = V2{std::cos(orbit_angle), std::sin(orbit_angle)} * orbit_radius;
        float distance = length(g.p - position);
        // Inverse-square glow, floored at squared distance 0.0016, so one particle contributes at
        // most 2.625.
        float glow = 0.0042f / std::max(distance * distance, 0.0016f);
        particles += glow * (0.24f + hash12(V2{seed, 8.0f}) * 0.52f);
        hot += glow * glow * 0.024f;
    }
    float core = std::exp(-g.r * (5.0f + g.a.x * 0.7f));
    float filament = line_glow(std::sin(g.theta * 3.0f + g.r * 8.0f - g.t * 0.16f) * 0.10f, 0.042f) * std::exp(-g.r * 1.4f);
    O o;
    o.value = particles * (0.72f + g.b * 0.16f + g.a.z * 0.24f) + core * 0.34f + filament * (0.08f + g.a.y * 0.12f);
    o.accent = hot + core * (1.05f + g.b * 0.42f) + filament * 0.18f;
    o.hue = fract(g.theta / TAU + g.r * 0.24f + g.t * 0.018f + 0.62f);
    o.atmosphere = std::exp(-g.r * 1.35f) * 0.038f;
    return o;
}

// Cellular noise: one jittered point per cell in the 3×3 block around q, tracking the nearest and
// second-nearest squared distances.
O organic_cells(const G& g) {
    V2 q = g.p * (1.82f + g.a.y * 0.42f);
    V2 cell = floor(q);
    V2 local = fract2(q) - 0.5f;
    float nearest = 4.0f;
    float second = 4.0f;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            V2 neighbor{static_cast<float>(x), static_cast<float>(y)};
            V2 random = hash22(cell + neighbor);
            V2 point = neighbor + (0.36f + g.a.x * 0.11f) * sin(V2{g.t * 0.32f, g.t * 0.32f} + TAU * random) - local;
            float distance = dot(point, point);
            // second must update before nearest, because it uses the nearest distance from before
            // this point. A new closest point thereby pushes the old nearest into second.
            second = std::max(nearest, std::min(second, distance));
            nearest = std::min(nearest, distance);
        }
    }
    // The gap between the two nearest distances is zero on a cell border, so the membranes glow
    // where that gap is 0.17 and 0.28.
    float edge = std::sqrt(std::max(second, 0.0f)) - std::sqrt(std::max(nearest, 0.0f));
    float membrane = line_glow(edge - 0.17f, 0.052f);
    float inner_membrane = line_glow(edge - 0.28f, 0.075f);
    float nucleus = std::exp(-nearest * 12.0f);
    O o;
    o.value = membrane * 0.58f + inner_membrane * 0.14f + nucleus * 0.20f;
    o.accent = membrane * membrane * membrane * 0.52f + nucleus * g.b * 0.24f;
    o.hue = fract(hash12(cell) * 0.42f + nearest * 0.68f + 0.24f);
    o.atmosphere = smoothstep_any(0.72f, 0.04f, nearest) * 0.016f;
    return o;
}

// Five horizontal waves centred at y = -0.38, -0.19, 0, 0.19 and 0.38, each with an amplitude
// driven by its audio band.
O audio_sculpture(const G& g) {
    float sculpture = 0.0f;
    float core = 0.0f;
    // The RMS level drives both of the last two waves.
    const float levels[5] = {g.a.x, g.a.y, g.a.z, g.a.w, g.a.w};
    for (int band = 0; band < 5; ++band) {
        float n = static_cast<float>(band);
        float frequency = 3.2f + n * 1.72f;
        float amplitude = 0.060f + levels[band] * (0.24f + n * 0.032f);
        float center = (n - 2.0f) * 0.19f + std::sin(g.p.x * frequency + g.t * (0.28f + n * 0.05f)) * amplitude;
        float glow = line_glow(g.p.y - center, 0.022f + n * 0.004f + g.a.z * 0.010f);
        float glow2 = glow * glow;
        sculpture += glow * (0.48f + n * 0.13f);
        core += glow2 * glow2 * 0.26f;
    }
    O o;
    o.value = sculpture;
    o.accent = core + g.b * line_glow(g.p.y, 0.08f) * 0.22f;
    o.hue = clamp01(g.uv.x * 0.62f + g.uv.y * 0.18f + 0.16f);
    o.atmosphere = std::exp(-std::fabs(g.p.y) * 3.0f) * g.a.w * 0.04f;
    return o;
}

// Three star planes; plane n has depth n + fract(...), within [n, n + 1). Its grid scale therefore
// cycles from 4.2 + 5.8n to 4.2 + 5.8(n + 1), and the stars appear to approach.
O celestial_drift(const G& g) {
    float stars = 0.0f;
    float flare = 0.0f;
    for (int plane = 0; plane < 3; ++plane) {
        float n = static_cast<float>(plane);
        float depth = n + fract(g.t * 0.035f + n * 0.31f);
        float scale = 4.2f + depth * 5.8f;
        V2 q = g.p * scale + V2{g.t * 0.025f * (depth + 1.0f), -g.t * 0.012f};
        V2 cell = floor(q);
        V2 local = fract2(q) - 0.5f;
        V2 star_position = hash22(cell) - 0.5f;
        float distance = length(local - star_position * 0.72f);
        float brightness = pow_pos(hash12(cell + 4.2f), 2.8f);
        float star = brightness * std::exp(-distance * (24.0f + depth * 10.0f));
        stars += star * (1.75f + depth * 0.52f);
        V2 star_delta = local - star_position * 0.72f;
        // Two crossed, stretched glows, thin along one axis and wide along the other, give each
        // star a cross-shaped flare.
        flare += brightness * line_glow(star_delta.x, 0.012f) * line_glow(star_delta.y, 0.09f) * 0.16f;
        flare += brightness * line_glow(star_delta.y, 0.012f) * line_glow(star_delta.x, 0.09f) * 0.16f;
    }
    float galactic_band = fbm(V2{g.p.x * 0.52f + g.t * 0.008f, g.p.y * 2.4f + g.p.x * 0.38f});
    float milky_way = smoothstep_any(0.38f, 0.82f, galactic_band) * std::exp(-std::fabs(g.p.y + g.p.x * 0.18f) * 1.45f);
    O o;
    o.value = stars * (1.0f + g.b * 0.18f + g.a.z * 0.42f) + milky_way * (0.22f + g.a.x * 0.16f);
    o.accent = flare + std::exp(-g.r * 8.0f) * 0.24f + milky_way * stars * 0.48f;
    o.hue = fract(g.theta / TAU + g.r * 0.12f + 0.58f);
    o.atmosphere = milky_way * 0.075f + fbm(g.p * 0.55f + g.t * 0.012f) * 0.012f;
    return o;
}

// Two sets of concentric rings about drifting centres; where they agree, the summed waves make
// moiré threads.
O moire_temple(const G& g) {
    V2 center_a = g.p - V2{std::sin(g.t * 0.16f) * 0.34f, std::cos(g.t * 0.11f) * 0.18f};
    V2 center_b = g.p + V2{std::cos(g.t * 0.13f) * 0.30f, std::sin(g.t * 0.09f) * 0.24f};
    float wave_a = std::sin(length(center_a) * (37.0f + g.a.x * 6.0f) - g.t * 0.42f);
    float wave_b = std::sin(length(center_b) * (41.0f + g.a.y * 5.0f) + g.t * 0.36f);
    // Each wave lies in [-1, 1], so interference lies in [0, 1]; the smoothstep keeps only
    // near-full agreement.
    float interference = std::fabs(wave_a + wave_b) * 0.5f;
    float threads = pow_pos(smoothstep_any(0.58f, 0.98f, interference), 2.5f);
    O o;
    o.value = threads * 1.08f;
    o.accent = threads * threads * threads * (0.78f + g.b * 0.34f);
    o.hue = fract(interference * 0.56f + g.r * 0.17f + 0.46f);
    o.atmosphere = smoothstep_any(1.6f, 0.0f, g.r) * 0.018f;
    return o;
}

// Six glowing bands stacked 0.24 apart around y = 0 in the rotated frame, each with its own sine
// wobble; shine is a thinner glow just off each band.
O silk_ribbons(const G& g) {
    V2 q = rotate2(g.p, 0.24f);
    float ribbons = 0.0f;
    float shine = 0.0f;
    for (int band = 0; band < 6; ++band) {
        float n = static_cast<float>(band);
        float center = (n - 2.5f) * 0.24f +
                       std::sin(q.x * (1.8f + n * 0.22f + g.a.z * 0.28f) + g.t * (0.18f + n * 0.025f) + n) *
                           (0.10f + g.a.y * 0.14f);
        float distance = q.y - center - std::sin(q.x * 4.2f - g.t * 0.15f) * 0.025f;
        ribbons += line_glow(distance, 0.065f) * (0.20f + n * 0.08f);
        shine += line_glow(distance + 0.025f, 0.014f) * (0.28f + g.a.z * 0.32f);
    }
    O o;
    o.value = ribbons;
    o.accent = shine * (0.68f + g.b * 0.15f);
    o.hue = clamp01(q.x * 0.13f + q.y * 0.16f + 0.52f);
    o.atmosphere = fbm(q * 0.7f + g.t * 0.015f) * 0.02f;
    return o;
}

// A grid of lines in a slowly rocking, scaled frame, warped by sines. Accent brightens crossings,
// where both line_a and line_b are high.
O laser_lattice(const G& g) {
    V2 q = rotate2(g.p, std::sin(g.t * 0.10f) * 0.20f) * 2.6f;
    V2 warp = V2{std::sin(q.y * 1.3f + g.t * 0.32f), std::cos(q.x * 1.1f - g.t * 0.27f)} * (0.12f + g.a.y * 0.24f);
    float line_a = line_glow(std::fabs(fract(q.x + warp.x) - 0.5f) - 0.48f, 0.016f);
    float line_b = line_glow(std::fabs(fract(q.y + warp.y) - 0.5f) - 0.48f, 0.016f);
    float diagonal = line_glow(std::fabs(fract((q.x + q.y) * 0.5f - g.t * 0.045f) - 0.5f) - 0.485f, 0.012f);
    O o;
    o.value = std::max(line_a, line_b) * (0.92f + g.a.z * 0.26f) + diagonal * (0.48f + g.a.x * 0.18f);
    o.accent = line_a * line_b * (1.8f + g.b * 0.35f) + diagonal * std::max(line_a, line_b) * 0.8f;
    o.hue = fract(q.x * 0.06f + q.y * 0.045f + 0.48f);
    o.atmosphere = 0.006f;
    return o;
}

// folded turns p by the 60-degree sector it lies in, and sd_hex draws a hexagonal shell around the
// centre.
O crystal_reactor(const G& g) {
    V2 q = rotate2(g.p, g.t * 0.035f) * 2.1f;
    // (theta + PI) lies in (0, TAU], so sector runs from 0 to 6; 6 occurs only at theta = PI,
    // where turning by a full circle matches sector 0.
    float sector = std::floor((g.theta + PI) / (TAU / 6.0f));
    V2 folded = rotate2(g.p, -sector * TAU / 6.0f);
    float hex = std::fabs(sd_hex(folded * (1.25f + g.b * 0.055f + g.a.x * 0.065f)));
    float shell = line_glow(hex - 0.02f, 0.035f);
    float rings = line_glow(std::fabs(fract(g.r * 4.0f - g.t * 0.11f) - 0.5f) - 0.46f, 0.025f);
    float facets = pow_pos(std::fabs(std::sin(q.x * 3.1f) * std::cos(q.y * 3.1f)), 8.0f);
    O o;
    o.value = shell * 0.92f + rings * 0.48f + facets * smoothstep_any(1.1f, 0.05f, g.r) * 0.38f;
    o.accent = shell * rings * 1.5f + std::exp(-g.r * 7.0f) * 1.1f;
    o.hue = clamp01(g.r * 0.48f + facets * 0.22f + 0.25f);
    o.atmosphere = std::exp(-g.r * 2.2f) * 0.022f;
    return o;
}

// A rosette: folded is 0 at each petal's axis and 1 halfway between petals, so the petal radius
// runs from 0.74 + 0.045·a.x down to 0.30 - 0.045·a.x.
O sacred_bloom(const G& g) {
    // a.y is clamped to [0, 1], so there are 10 to 12 petals, and 13 only at full mid level.
    float segments = 10.0f + std::floor(g.a.y * 3.0f);
    float folded = std::fabs(fract(g.theta / TAU * segments + 0.5f) - 0.5f) * 2.0f;
    float petal = std::cos(folded * PI) * (0.22f + g.a.x * 0.045f) + 0.52f;
    float contour = line_glow(g.r - petal - std::sin(g.r * 13.0f - g.t * 0.28f) * 0.035f, 0.045f);
    float lace = line_glow(std::fabs(fract(g.r * (6.0f + g.a.z * 1.2f) - folded * 1.7f - g.t * 0.055f) - 0.5f) - 0.46f, 0.022f);
    O o;
    o.value = (contour * 1.05f + lace * 0.52f) * smoothstep_any(1.38f, 0.03f, g.r);
    o.accent = contour * lace * 1.4f + std::exp(-g.r * 8.5f) * (0.75f + g.b * 0.38f);
    o.hue = clamp01(folded * 0.48f + g.r * 0.25f + 0.30f);
    o.atmosphere = std::exp(-g.r * 2.4f) * 0.024f;
    return o;
}

// Two fbm layers form a cloud whose threshold falls as the low band rises. A second fbm picks
// bright cavities inside the cloud, and a hashed grid at 13 cells per unit adds stars.
O deep_nebula(const G& g) {
    V2 drift{g.t * 0.018f, -g.t * 0.011f};
    float coarse = fbm(g.p * 0.62f + drift);
    float detail = fbm(g.p * 1.74f - drift * 1.8f + coarse * 1.2f);
    float cloud = smoothstep_any(0.40f - g.a.x * 0.075f, 0.86f, detail + coarse * (0.28f + g.a.y * 0.12f));
    float cavities = smoothstep_any(0.72f, 0.94f, fbm(g.p * 2.6f + V2{detail, coarse}));
    V2 star_cell = floor(g.p * 13.0f);
    V2 star_local = fract2(g.p * 13.0f) - 0.5f;
    V2 star_position = hash22(star_cell) - 0.5f;
    // Raising the hash to the 11th power leaves most cells nearly dark, so only a few stars show.
    float star = pow_pos(hash12(star_cell + 9.2f), 11.0f) * std::exp(-length(star_local - star_position * 0.7f) * 75.0f);
    O o;
    o.value = cloud * (0.18f + detail * 0.46f) + star * (1.8f + g.a.z * 2.2f);
    o.accent = cavities * cloud * (0.52f + g.b * 0.16f) + star * 1.4f;
    o.hue = clamp01(coarse * 0.52f + detail * 0.32f + 0.12f);
    o.atmosphere = coarse * 0.030f;
    return o;
}

// Two light sources sit off-screen near the lower left and lower right corners, each casting three
// beams that sweep with time.
O light_sweep(const G& g) {
    V2 origin_a{-1.72f, -0.92f + std::sin(g.t * 0.11f) * 0.18f};
    V2 origin_b{1.72f, -0.92f + std::cos(g.t * 0.09f) * 0.18f};
    V2 ray_a = g.p - origin_a;
    V2 ray_b = g.p - origin_b;
    float length_a = length(ray_a);
    float length_b = length(ray_b);
    float angle_a = atan2_any(ray_a.y, ray_a.x);
    float angle_b = atan2_any(ray_b.y, ray_b.x);
    float beams = 0.0f;
    for (int beam = 0; beam < 3; ++beam) {
        float n = static_cast<float>(beam);
        float sweep = std::sin(g.t * (0.10f + n * 0.012f) + n * 1.7f) * (0.075f + g.a.y * 0.13f);
        float center_a = 0.28f + n * 0.18f + sweep;
        // Beams from the right source mirror the left ones across the vertical axis, hence PI
        // minus the left angle.
        float center_b = PI - (0.28f + n * 0.18f - sweep);
        // sin(angle difference) times the ray length is the perpendicular distance from the pixel
        // to the beam's line.
        float distance_a = std::sin(angle_a - center_a) * length_a;
        float distance_b = std::sin(angle_b - center_b) * length_b;
        float width = 0.050f + n * 0.012f + g.a.z * 0.018f;
        float gain = 0.52f + n * 0.10f + g.a.x * 0.14f;
        beams += line_glow(distance_a, width) * smoothstep_any(3.8f, 0.18f, length_a) * gain;
        beams += line_glow(distance_b, width) * smoothstep_any(3.8f, 0.18f, length_b) * gain;
    }
    float haze_a = std::exp(-std::fabs(std::sin(angle_a - 0.48f)) * 4.2f) * smoothstep_any(3.8f, 0.2f, length_a);
    float haze_b = std::exp(-std::fabs(std::sin(angle_b - (PI - 0.48f))) * 4.2f) * smoothstep_any(3.8f, 0.2f, length_b);
    float source_a = std::exp(-length_a * 4.8f);
    float source_b = std::exp(-length_b * 4.8f);
    O o;
    o.value = beams * 0.82f + (haze_a + haze_b) * 0.14f + (source_a + source_b) * 0.52f;
    o.accent = pow_pos(beams, 2.25f) * (0.36f + g.b * 0.18f) + (source_a + source_b) * 1.28f;
    o.hue = clamp01(g.uv.x * 0.82f + g.uv.y * 0.12f);
    o.atmosphere = (haze_a + haze_b) * 0.038f;
    return o;
}

}  // namespace

// Numbers 1 to 15 pick their own generator; 16 and any other number go to light_sweep.
GeneratorOutput run_generator(int number, const GeneratorInput& g) {
    switch (number) {
        case 1: return liquid_chrome(g);
        case 2: return solar_veil(g);
        case 3: return infinity_cathedral(g);
        case 4: return aurora_field(g);
        case 5: return laser_architecture(g);
        case 6: return particle_bloom(g);
        case 7: return organic_cells(g);
        case 8: return audio_sculpture(g);
        case 9: return celestial_drift(g);
        case 10: return moire_temple(g);
        case 11: return silk_ribbons(g);
        case 12: return laser_lattice(g);
        case 13: return crystal_reactor(g);
        case 14: return sacred_bloom(g);
        case 15: return deep_nebula(g);
        default: return light_sweep(g);
    }
}

// Builds the generator input from the uniforms and turns the generator's four outputs into a
// colour through four palette lookups.
V4 generator_color(const Uniforms& u, float k, V2 uv, int layer) {
    float t = u.time_resolution.clock_time;
    float intensity = u.mix_transport.intensity;
    V4 a = audio_level(u);
    float onset = u.global_controls.onset_pulse;
    // 1 at the start of a beat, falling to about 0.0009 at phase 1; an onset pulse can hold it
    // higher.
    float beat = std::max(std::exp(-u.mix_transport.beat_phase * 7.0f), onset);
    const engine::renderer::Rgba& colour = u.layer_colors[static_cast<std::size_t>(layer)];
    V3 tint{colour.r, colour.g, colour.b};

    // Maps uv to [-1, 1], stretches x by the aspect ratio, then zooms in on low-band energy and
    // onsets and wobbles on the mid band.
    V2 p = (uv - 0.5f) * 2.0f;
    p.x = p.x * u.time_resolution.width / std::max(u.time_resolution.height, 1.0f);
    p = p * (1.0f - a.x * 0.072f - onset * 0.026f);
    p = p + V2{std::sin(p.y * 3.1f + t * 0.31f), std::cos(p.x * 2.7f - t * 0.27f)} * a.y * 0.032f;

    GeneratorInput g;
    g.t = t;
    g.a = a;
    g.b = beat;
    g.p = p;
    g.r = length(p);
    g.theta = atan2_any(p.y, p.x);
    g.uv = uv;
    g.layer = static_cast<float>(layer);
    GeneratorOutput o = run_generator(generator_index(k), g);

    // Value, accent, atmosphere and high-band sparkle each take a palette colour at a shifted
    // phase. The sum is boosted by the audio levels and clamped at zero.
    float exposure = 0.72f + intensity * 0.42f;
    V3 color = scene_palette(k, o.hue, tint) * o.value * exposure +
               scene_palette(k, std::min(1.0f, o.hue + 0.36f), tint) * o.accent * (0.68f + intensity * 0.24f) +
               scene_palette(k, o.hue * 0.42f, tint) * o.atmosphere +
               scene_palette(k, fract(o.hue + 0.18f), tint) * a.z * a.z * 0.075f;
    color = color * (0.86f + a.w * 0.34f + a.x * 0.22f + a.z * 0.12f + onset * 0.08f);
    color = max(color, 0.0f);
    float largest = std::max(color.x, std::max(color.y, color.z));
    // Alpha follows the brightest channel: at 0.008 or below it is 0, and at 0.18 or above it is
    // 0.88 + 0.12·min(value, 1).
    float alpha = clamp01(smoothstep_any(0.008f, 0.18f, largest) * (0.88f + std::min(o.value, 1.0f) * 0.12f));
    return {color.x, color.y, color.z, alpha};
}

// Draws one layer's source at one pixel: places the layer, then either runs its generator or
// samples its media.
V4 source_pixel(const Uniforms& u, int layer, int px, int py, const Image& media) {
    auto i = static_cast<std::size_t>(layer);
    V2 res = resolution(u);
    float output_aspect = res.x / res.y;
    V2 base_uv = pixel_centre(px, py) / res;
    const engine::renderer::LayerPlacement& transform = u.layer_transforms[i];
    // The offset is in half units, so x = 1 moves the layer's centre half a frame.
    V2 c = base_uv - 0.5f - V2{transform.x, transform.y} * 0.5f;
    float cos_w = std::cos(transform.rotation_radians);
    float sin_w = std::sin(transform.rotation_radians);
    // Rotates about the layer centre, then divides by a scale floored at 0.05; scale 2 halves c,
    // so the layer appears twice as large.
    c = V2{c.x * cos_w - c.y * sin_w, c.x * sin_w + c.y * cos_w} / std::max(transform.scale, 0.05f);
    V2 layer_uv = c + 0.5f;

    float k = u.layer_sources[i].generator;
    // Any generator code above 0.5 selects a generator; otherwise the layer shows media.
    if (k > 0.5f) {
        return generator_color(u, k, layer_uv, layer);
    }
    // Fills the frame and crops the overhang on the longer axis. With media aspect 2 on a square
    // output, layer x from 0 to 1 reads media x from 0.25 to 0.75.
    float m = std::max(u.layer_controls[i].media_aspect, 0.01f);
    V2 media_uv = layer_uv;
    if (m > output_aspect) {
        media_uv.x = (media_uv.x - 0.5f) * output_aspect / m + 0.5f;
    } else {
        media_uv.y = (media_uv.y - 0.5f) * m / output_aspect + 0.5f;
    }
    V4 texel = media.sample(media_uv);
    // Outside the media the colour keeps its edge-clamped sample, but alpha drops to 0 so the
    // layer is transparent there.
    bool inside = media_uv.x >= 0.0f && media_uv.x <= 1.0f && media_uv.y >= 0.0f && media_uv.y <= 1.0f;
    return {texel.x, texel.y, texel.z, inside ? texel.w : 0.0f};
}

// Value in [0, 1] of a modulation source for one layer; a code that matches no source gives 0.
float modulation_value(const Uniforms& u, float code, int layer) {
    float t = u.time_resolution.clock_time;
    V4 a = audio_level(u);
    // Every code from RandomBeat's band upward takes this branch. The hash changes each time
    // t·speed·2 crosses a whole number and differs between layers.
    if (code >= code_of(ModulationSource::RandomBeat) - 0.5f) {
        return hash12(V2{std::floor(t * u.mix_transport.speed * 2.0f), static_cast<float>(layer)});
    }
    if (is_code(code, ModulationSource::Beat)) return std::exp(-u.mix_transport.beat_phase * 8.0f);
    if (is_code(code, ModulationSource::AudioLow)) return a.x;
    if (is_code(code, ModulationSource::AudioMid)) return a.y;
    if (is_code(code, ModulationSource::AudioHigh)) return a.z;
    if (is_code(code, ModulationSource::AudioRms)) return a.w;
    // The three LFOs share a period of 4 time units. At t = 1, sine gives 1, triangle gives 0.5
    // and saw gives 0.25.
    if (is_code(code, ModulationSource::LfoSine)) return 0.5f + 0.5f * std::sin(t * TAU * 0.25f);
    if (is_code(code, ModulationSource::LfoTriangle)) return 1.0f - std::fabs(fract(t * 0.25f) * 2.0f - 1.0f);
    if (is_code(code, ModulationSource::LfoSaw)) return fract(t * 0.25f);
    return 0.0f;
}

// Strength of effect slot n: base amount plus modulation, clamped to [0, 1], then multiplied by
// the enabled flag.
float slot_amount(const Uniforms& u, int n) {
    const engine::renderer::EffectControls& c = u.effect_controls[static_cast<std::size_t>(n)];
    const engine::renderer::EffectModulation& m = u.effect_modulation[static_cast<std::size_t>(n)];
    // Slots are grouped four per layer, so slots 0 to 3 read layer 0's modulation. For example,
    // amount 0.6 plus 0.8 × 0.5 clamps to 1.
    return clamp01(c.amount + modulation_value(u, m.modulation_code, n / 4) * m.modulation_amount) * c.enabled;
}

namespace {

// Strengths at or below this count as off, and the effect functions return their input untouched.
constexpr float NO_STRENGTH = 0.0001f;

// Moves the sampling position for effects that warp space; any other code returns uv unchanged.
V2 apply_uv_effect(const Uniforms& u, V2 uv, float code, float s, float P) {
    if (s <= NO_STRENGTH) {
        return uv;
    }
    float t = u.time_resolution.clock_time;
    V2 d = uv - 0.5f;
    if (is_code(code, EffectKind::Pixelate)) {
        // At s = 1 and P = 0 there are 5.6 cells across; uv snaps to the centre of its cell.
        float cells = lerp(160.0f, 8.0f, s) * lerp(0.7f, 1.6f, P);
        return (floor(uv * cells) + 0.5f) / cells;
    }
    if (is_code(code, EffectKind::Kaleidoscope)) {
        // 3 to 16 segments; the angle folds into [0, sector/2], so every sector repeats one
        // mirrored wedge.
        float segments = 3.0f + std::floor(P * 13.0f);
        float radius = length(d);
        float angle = atan2_any(d.y, d.x) + PI;
        float sector = TAU / segments;
        angle = std::fabs(fract(angle / sector) * sector - sector * 0.5f);
        V2 folded = V2{std::cos(angle), std::sin(angle)} * radius;
        return lerp(uv, folded + 0.5f, s);
    }
    if (is_code(code, EffectKind::Mirror)) {
        V2 mirrored = P > 0.5f ? V2{d.x, std::fabs(d.y)} + 0.5f : V2{std::fabs(d.x), d.y} + 0.5f;
        return lerp(uv, mirrored, s);
    }
    if (is_code(code, EffectKind::Wave)) {
        // d.y's wave reads the d.x already displaced on the line before, so these two lines must
        // stay in this order.
        d.x = d.x + std::sin(d.y * lerp(5.0f, 28.0f, P) + t * 2.0f) * s * 0.16f;
        d.y = d.y + std::cos(d.x * lerp(5.0f, 22.0f, P) - t * 1.5f) * s * 0.08f;
        return d + 0.5f;
    }
    if (is_code(code, EffectKind::Twist)) {
        // The twist is strongest at the centre and falls to zero at radius 0.8.
        float spin = s * (0.5f + P * 5.0f) * (1.0f - smoothstep_any(0.0f, 0.8f, length(d)));
        return rotate2(d, spin) + 0.5f;
    }
    if (is_code(code, EffectKind::ZoomPulse)) {
        // At the start of a beat, pulse drops below 1 and samples closer to the centre, which
        // zooms in; it relaxes as the beat phase grows.
        float pulse = 1.0f - std::exp(-u.mix_transport.beat_phase * 8.0f) * s * lerp(0.04f, 0.34f, P);
        return d * pulse + 0.5f;
    }
    if (is_code(code, EffectKind::Rotate)) {
        return rotate2(d, (P * 2.0f - 1.0f) * PI * s) + 0.5f;
    }
    if (is_code(code, EffectKind::Flip)) {
        // Blends d toward its flip; at s = 0.5 the flipped axis collapses onto the centre line.
        V2 flipped = P > 0.5f ? V2{d.x, -d.y} : V2{-d.x, d.y};
        return lerp(d, flipped, s) + 0.5f;
    }
    return uv;
}

// Computes the effect's full colour, then blends from the input to it by s, alpha included; an
// unmatched code leaves the colour unchanged.
V4 apply_color_effect(const Uniforms& u, V4 color, V2 uv, float code, float s, float P) {
    if (s <= NO_STRENGTH) {
        return color;
    }
    float t = u.time_resolution.clock_time;
    V3 rgb = color.rgb();
    float alpha = color.w;
    float y = luma(color.rgb());
    if (is_code(code, EffectKind::Brightness)) {
        rgb = color.rgb() * lerp(1.0f, 2.8f, P);
    } else if (is_code(code, EffectKind::Contrast)) {
        rgb = (color.rgb() - 0.5f) * lerp(0.25f, 2.8f, P) + 0.5f;
    } else if (is_code(code, EffectKind::Saturation)) {
        // P = 0.5 keeps the colour, P = 0 gives grey at the pixel's luma and P = 1 doubles the
        // distance from grey.
        rgb = lerp(V3{y, y, y}, color.rgb(), P * 2.0f);
    } else if (is_code(code, EffectKind::HueShift)) {
        rgb = hue_rotate(color.rgb(), (P * 2.0f - 1.0f) * PI);
    } else if (is_code(code, EffectKind::Invert)) {
        rgb = 1.0f - color.rgb();
    } else if (is_code(code, EffectKind::Posterize)) {
        // 2 to 16 levels, floored, so the top level is only reached by values of 1 or more.
        float levels = 2.0f + std::floor(P * 14.0f);
        V3 c = color.rgb() * levels;
        rgb = V3{std::floor(c.x), std::floor(c.y), std::floor(c.z)} / levels;
    } else if (is_code(code, EffectKind::Threshold)) {
        float x = step(P, y);
        rgb = {x, x, x};
    } else if (is_code(code, EffectKind::Solarize)) {
        rgb = abs(color.rgb() - P) * 2.0f;
    } else if (is_code(code, EffectKind::Vignette)) {
        rgb = rgb * (1.0f - smoothstep_any(0.22f, 0.95f, length((uv - 0.5f) * V2{1.0f, 0.72f})) * P);
    } else if (is_code(code, EffectKind::Strobe)) {
        // The colour is dark while the strobe phase is below P, so a larger P means a longer dark
        // part.
        rgb = rgb * step(P, fract(t * u.mix_transport.speed * 8.0f));
    } else if (is_code(code, EffectKind::Scanlines)) {
        rgb = rgb * (0.72f + 0.28f * step(P, fract(uv.y * lerp(120.0f, 900.0f, P))));
    } else if (is_code(code, EffectKind::Noise)) {
        V2 size{u.time_resolution.width, u.time_resolution.height};
        // Noise is keyed to the pixel position and to floor(t·40), so it changes 40 times per time
        // unit.
        rgb = rgb + (hash12(uv * size + std::floor(t * 40.0f)) - 0.5f) * P;
    } else if (is_code(code, EffectKind::LumaKey)) {
        // Fades alpha over luma from P - 0.08 to P + 0.08, keying out dark pixels.
        alpha = alpha * smoothstep_any(P - 0.08f, P + 0.08f, y);
    }
    // At s = 1 the effect's colour is taken whole; at s = 0.5 it is half mixed with the input.
    return lerp(color, V4{rgb.x, rgb.y, rgb.z, alpha}, s);
}

}  // namespace

// Applies effect slot n at one pixel: warps the UV, samples the input there, then applies the
// colour effects.
V4 effect_pixel(const Uniforms& u, int n, int px, int py, const Image& input) {
    V2 res = resolution(u);
    V2 uv = pixel_centre(px, py) / res;
    const engine::renderer::EffectControls& controls = u.effect_controls[static_cast<std::size_t>(n)];
    float code = controls.effect_code;
    float P = controls.parameter;
    float s = slot_amount(u, n);
    V2 moved = apply_uv_effect(u, uv, code, s, P);
    V4 color = input.sample(moved);
    // With the slot off, moved equals uv, so this is the plain resample of the input.
    if (s <= NO_STRENGTH) {
        return color;
    }
    // Shifts red to the right and blue to the left by lerp(1, 24, P)·s pixels, then blends by s
    // again.
    if (is_code(code, EffectKind::Chromatic)) {
        float spread = lerp(1.0f, 24.0f, P) * s;
        V2 offset{spread / res.x, 0.0f};
        V4 shifted{input.sample(moved + offset).x, color.y, input.sample(moved - offset).z, color.w};
        return lerp(color, shifted, s);
    }
    if (is_code(code, EffectKind::RgbSplit)) {
        float t = u.time_resolution.clock_time;
        float spread = lerp(2.0f, 42.0f, P) * s;
        // Like Chromatic, but the shift direction turns with time and reaches up to 42 pixels.
        V2 direction = V2{std::cos(t * 1.7f), std::sin(t * 1.3f)} * spread / res;
        V4 shifted{input.sample(moved + direction).x, color.y, input.sample(moved - direction).z, color.w};
        return lerp(color, shifted, s);
    }
    // Central differences of luma, 1 to 4 pixels out, measure the gradient; the clamped edge
    // strength is added to all three colour channels as white.
    if (is_code(code, EffectKind::EdgeGlow)) {
        V2 reach = V2{1.0f, 1.0f} * lerp(1.0f, 4.0f, P) / res;
        auto L = [&](V2 x) { return luma(input.sample(x).rgb()); };
        float gx = L(moved + V2{reach.x, 0.0f}) - L(moved - V2{reach.x, 0.0f});
        float gy = L(moved + V2{0.0f, reach.y}) - L(moved - V2{0.0f, reach.y});
        float edge = clamp01(length(V2{gx, gy}) * 4.0f);
        float add = edge * s * 1.8f;
        return {color.x + add, color.y + add, color.z + add, color.w};
    }
    // Codes not handled here go to apply_color_effect.
    return apply_color_effect(u, color, moved, code, s, P);
}

// Blends top over base per channel; the final mix by coverage happens in composite_pixel.
V3 blend(V3 base, V3 top, float code) {
    auto hard = [](V3 b, V3 t, V3 decide) {
        auto one = [](float bb, float tt, float dd) {
            return dd > 0.5f ? 1.0f - 2.0f * (1.0f - bb) * (1.0f - tt) : 2.0f * bb * tt;
        };
        return V3{one(b.x, t.x, decide.x), one(b.y, t.y, decide.y), one(b.z, t.z, decide.z)};
    };
    auto per = [](V3 a, V3 b, auto f) { return V3{f(a.x, b.x), f(a.y, b.y), f(a.z, b.z)}; };
    // Each test only passes codes below its mode's band, so the chain relies on the BlendMode
    // codes rising in the order tested. Codes above HardLight's band take the final formula.
    if (code < code_of(BlendMode::Normal) + 0.5f) return top;
    if (code < code_of(BlendMode::Add) + 0.5f) return base + top;
    if (code < code_of(BlendMode::Screen) + 0.5f) return 1.0f - (1.0f - base) * (1.0f - top);
    if (code < code_of(BlendMode::Multiply) + 0.5f) return base * top;
    // Overlay decides per channel on the base and HardLight on the top: below 0.5 it multiplies,
    // above it screens.
    if (code < code_of(BlendMode::Overlay) + 0.5f) return hard(base, top, base);
    if (code < code_of(BlendMode::Difference) + 0.5f) return abs(base - top);
    if (code < code_of(BlendMode::Exclusion) + 0.5f) return base + top - base * top * 2.0f;
    if (code < code_of(BlendMode::Lighten) + 0.5f) return per(base, top, [](float a, float b) { return std::max(a, b); });
    if (code < code_of(BlendMode::Darken) + 0.5f) return per(base, top, [](float a, float b) { return std::min(a, b); });
    // The divisor is floored at 0.02, so a dodge gains at most 50×.
    if (code < code_of(BlendMode::ColorDodge) + 0.5f)
        return per(base, top, [](float a, float b) { return a / std::max(0.02f, 1.0f - b); });
    if (code < code_of(BlendMode::HardLight) + 0.5f) return hard(base, top, top);
    return (1.0f - top * 2.0f) * base * base + top * base * 2.0f;
}

// Blends the eight layers in order over black and returns an opaque pixel.
V4 composite_pixel(const Uniforms& u, int px, int py, const std::array<const Image*, 16>& layers) {
    V2 uv = pixel_centre(px, py) / resolution(u);
    V3 color{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Layer i keeps two result images at indices 2i and 2i + 1; result_in_b picks the second.
        const Image& image = *layers[2 * i + (u.layer_sources[i].result_in_b > 0.5f ? 1 : 0)];
        V4 l = image.sample(uv);
        const engine::renderer::LayerControls& k = u.layer_controls[i];
        float coverage = clamp01(k.visible * k.weighted_opacity * l.w);
        // Coverage 0 leaves the accumulated colour alone, and coverage 1 replaces it with the
        // blend.
        color = lerp(color, blend(color, l.rgb(), k.blend_code), coverage);
    }
    color = max(color, 0.0f);
    return {color.x, color.y, color.z, 1.0f};
}

// Final post stage for one pixel: bloom, saturation and exposure, a filmic curve, vignette, grain
// and blackout, clamped to [0, 1].
V4 hdr_post_pixel(const Uniforms& u, int px, int py, const Image& scene) {
    V2 res = resolution(u);
    V2 position = pixel_centre(px, py);
    V2 uv = position / res;
    V2 texel{1.0f / res.x, 1.0f / res.y};
    auto lum = [](V3 c) { return dot(c, V3{0.2126f, 0.7152f, 0.0722f}); };
    auto bloom_sample = [&](V2 x) {
        V3 c = scene.sample(x).rgb();
        return c * smoothstep_any(0.62f, 1.42f, lum(c));
    };
    V3 color = scene.sample(uv).rgb();
    static const V2 directions[8] = {{1.0f, 0.0f},     {-1.0f, 0.0f},     {0.0f, 1.0f},      {0.0f, -1.0f},
                                     {0.707f, 0.707f}, {-0.707f, 0.707f}, {0.707f, -0.707f}, {-0.707f, -0.707f}};
    // Only colours with luma above 0.62 feed bloom. The centre weight 0.11 plus eight directions
    // times (0.055 + 0.035 + 0.018) sums to 0.974.
    V3 bloom = bloom_sample(uv) * 0.11f;
    for (const V2& direction : directions) {
        V2 step = direction * texel;
        bloom = bloom + bloom_sample(uv + step * 3.0f) * 0.055f + bloom_sample(uv + step * 8.0f) * 0.035f +
                bloom_sample(uv + step * 17.0f) * 0.018f;
    }
    V4 a = audio_level(u);
    float onset = u.global_controls.onset_pulse;
    float beat = std::max(std::exp(-u.mix_transport.beat_phase * 8.0f), onset);
    float intensity = u.mix_transport.intensity;
    color = color + bloom * (0.58f + intensity * 0.30f + beat * 0.13f + a.w * 0.32f + a.z * 0.18f);
    float l = lum(color);
    // An s of 1.06 pushes the colour 6 % further from grey.
    color = lerp(V3{l, l, l}, color, 1.06f);
    color = color * (1.0f + beat * intensity * 0.085f + a.x * 0.055f);
    color = max(color - 0.006f, 0.0f);
    // The common ACES filmic fit, clamped to [0, 1]; 0 maps to 0.
    auto aces = [](float x) { return clamp01((x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f)); };
    color = {aces(color.x), aces(color.y), aces(color.z)};
    V2 centred = uv * 2.0f - 1.0f;
    V2 q = centred * V2{0.76f, 1.0f};
    // x is squeezed by 0.76, so the vignette is wider than tall; a corner reaches dot(q, q) ≈
    // 1.58, where brightness drops to 0.66.
    float vignette = 1.0f - smoothstep_any(0.52f, 1.46f, dot(q, q)) * 0.34f;
    color = color * vignette;
    // Grain of at most ±0.36/255 per pixel, re-hashed when floor(t·60) changes.
    float grain = hash12(position + std::floor(u.time_resolution.clock_time * 60.0f)) - 0.5f;
    color = color + grain / 255.0f * 0.72f;
    // Blackout 1 gives black; values in between dim the image.
    color = color * (1.0f - u.global_controls.blackout);
    return {clamp01(color.x), clamp01(color.y), clamp01(color.z), 1.0f};
}

// Counts the pixels where any channel strays past abs_tol + rel_tol·|expected|; abs 0.01 and rel
// 0.05 allow 0.11 around 2.0.
Comparison compare(const Image& actual, const Image& expected, float abs_tol, float rel_tol) {
    Comparison result;
    std::ostringstream lines;
    // The loops run over expected's size, so actual must be at least that large.
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            const V4& a = actual.at(x, y);
            const V4& e = expected.at(x, y);
            const float av[4] = {a.x, a.y, a.z, a.w};
            const float ev[4] = {e.x, e.y, e.z, e.w};
            bool bad = false;
            for (int c = 0; c < 4; ++c) {
                // The negated comparison also marks a NaN in either image as a mismatch.
                bad = bad || !(std::fabs(av[c] - ev[c]) <= abs_tol + rel_tol * std::fabs(ev[c]));
            }
            ++result.checked;
            if (bad) {
                // Every mismatch is counted, but only the first five are written out.
                if (result.mismatched < 5) {
                    lines << x << "," << y << ": (" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs ("
                          << e.x << ", " << e.y << ", " << e.z << ", " << e.w << ")\n";
                }
                ++result.mismatched;
            }
        }
    }
    result.first_mismatches = lines.str();
    return result;
}

}  // namespace zinth::test::shader_ref
