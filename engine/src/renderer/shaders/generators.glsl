#ifndef ZINTH_GENERATORS_GLSL
#define ZINTH_GENERATORS_GLSL
// The sixteen procedural generators. Each turns the prologue's quantities into the four
// values that the palette step colours: value, accent, hue and atmosphere.

#extension GL_EXT_control_flow_attributes : require

#include "common.glsl"
#include "noise.glsl"
#include "shader_contract.glsl"

struct GeneratorInput {
    float t;      // clock time
    vec4 a;       // audio levels low, mid, high, rms
    float b;      // beat pulse
    vec2 p;       // centred, aspect-corrected, audio-displaced coordinate
    float r;
    float theta;
    vec2 uv;      // layer UV
};

struct GeneratorOutput {
    float value;
    float accent;
    float hue;
    float atmosphere;
};

GeneratorOutput liquid_chrome(GeneratorInput g) {
    vec2 drift = vec2(g.t * 0.055, -g.t * 0.038);
    vec2 warp = vec2(fbm(g.p * 0.92 + drift), fbm(g.p * 0.92 - drift + 8.4)) - 0.5;
    float field = fbm(g.p * 1.34 + warp * (2.35 + g.a.y * 1.15));
    float detail = fbm(g.p * 3.1 - warp * 1.7 - drift * 0.7);
    float surface = field * 0.74 + detail * 0.26;
    float contour_a = line_glow(abs(fract(surface * 4.6 + g.t * 0.018 + g.a.x * 0.18) - 0.5) - 0.455, 0.034);
    float contour_b = line_glow(abs(fract(surface * 8.7 - g.t * 0.012) - 0.5) - 0.482, 0.018);
    float reflection = pow_pos(smoothstep_any(0.46, 0.82, surface), 2.4);
    GeneratorOutput o;
    o.value = surface * 0.075 + reflection * 0.11 + contour_a * (0.82 + g.b * 0.08);
    o.accent = contour_b * 1.28 + contour_a * contour_b * 0.86;
    o.hue = clamp(surface * 0.78 + warp.x * 0.16 + 0.06, 0.0, 1.0);
    o.atmosphere = fbm(g.p * 0.44 - drift) * 0.018;
    return o;
}

GeneratorOutput solar_veil(GeneratorInput g) {
    float spiral = g.theta * 6.0 + g.r * (8.0 + g.a.z * 2.8) - g.t * 0.52;
    float petal = pow_pos(0.5 + 0.5 * cos(spiral + sin(g.r * 5.0 - g.t * 0.3)), 3.0);
    float veil = line_glow(sin(spiral) * 0.23 + g.r - (0.56 + g.b * 0.070 + g.a.x * 0.075), 0.10);
    float halo = exp(-abs(g.r - 0.52) * 10.0);
    GeneratorOutput o;
    o.value = (petal * 0.72 + veil * 1.18 + halo * 0.32) * smoothstep_any(1.45, 0.05, g.r);
    o.accent = exp(-g.r * 7.0) * 2.4 + veil * veil * 0.65;
    o.hue = 0.28 + petal * 0.48 + g.r * 0.12;
    o.atmosphere = exp(-g.r * 1.7) * 0.045;
    return o;
}

GeneratorOutput infinity_cathedral(GeneratorInput g) {
    float depth = 0.22 * (1.0 + g.a.x * 0.22) / max(g.r, 0.028);
    float corridor = abs(fract(depth * 1.55 - g.t * 0.22) - 0.5);
    float ribs = abs(fract(g.theta / TAU * 12.0 + depth * 0.13) - 0.5);
    float arches = line_glow(corridor - 0.43, 0.045) * smoothstep_any(0.03, 0.17, g.r);
    float columns = line_glow(ribs - 0.47, 0.025) * smoothstep_any(1.35, 0.08, g.r);
    float vanishing = exp(-g.r * 14.0) * (2.2 + g.b * 0.55);
    GeneratorOutput o;
    o.value = arches * (0.95 + g.a.y * 0.18) + columns * (0.62 + g.a.z * 0.32) + vanishing;
    o.accent = vanishing + arches * columns * 1.8;
    o.hue = clamp(0.48 + sin(g.theta * 3.0 + depth * 0.42) * 0.28, 0.0, 1.0);
    o.atmosphere = exp(-g.r * 2.3) * 0.035;
    return o;
}

GeneratorOutput aurora_field(GeneratorInput g) {
    vec2 q = rotate2(g.p, -0.16);
    float cloud = fbm(vec2(q.x * 0.72 + g.t * 0.045, q.y * 1.1));
    float center_a = sin(q.x * (1.45 + g.a.z * 0.35) + g.t * 0.38) * (0.28 + g.a.x * 0.11)
                   + (cloud - 0.5) * (0.62 + g.a.y * 0.18);
    float center_b = sin(q.x * 0.92 - g.t * 0.24 + 2.2) * 0.38 - (cloud - 0.5) * 0.36;
    float ribbon_a = line_glow(q.y - center_a, 0.11 + g.a.y * 0.02);
    float ribbon_b = line_glow(q.y - center_b, 0.16);
    GeneratorOutput o;
    o.value = ribbon_a * 1.32 + ribbon_b * 0.58;
    o.accent = ribbon_a * ribbon_a * ribbon_a * (0.75 + g.b * 0.32);
    o.hue = clamp(q.x * 0.16 + cloud * 0.72 + 0.42, 0.0, 1.0);
    o.atmosphere = cloud * 0.055;
    return o;
}

GeneratorOutput laser_architecture(GeneratorInput g) {
    vec2 q = rotate2(g.p, sin(g.t * 0.08) * 0.08);
    float horizon = q.y + 1.32 + g.a.x * 0.085;
    float perspective = q.x / max(horizon, 0.08);
    float floor_depth = 0.42 / max(horizon, 0.06);
    float vertical = line_glow(abs(fract(perspective * 3.0) - 0.5) - 0.47, 0.018);
    float horizontal = line_glow(abs(fract(floor_depth * 3.2 - g.t * 0.24) - 0.5) - 0.47, 0.024);
    float pillars = line_glow(abs(abs(q.x) - (0.52 + sin(g.t * 0.2) * 0.06)) - 0.02, 0.018)
                  * smoothstep_any(1.1, -0.55, q.y);
    GeneratorOutput o;
    o.value = (vertical + horizontal) * smoothstep_any(-1.18, -0.35, q.y) + pillars * 1.4;
    o.accent = vertical * horizontal * 2.2 + pillars * g.b * 0.55;
    o.hue = 0.45 + floor_depth * 0.08;
    o.atmosphere = exp(-abs(q.y + 0.18) * 5.0) * 0.035;
    return o;
}

// Particle Bloom's particle `index` on a layer: its position and the gain of its glow. It
// depends only on the layer, the clock and the audio, so the vertex stage computes the 24 once
// per draw (packed as below) instead of every pixel doing it alike.
const int PARTICLES = 24;
vec3 particle_orbit(int index, float layer, float t, vec4 a) {
    float seed = float(index) * 13.17 + layer * 7.3;
    float orbit_radius = (0.10 + pow_pos(hash12(vec2(seed, 2.0)), 0.72) * 1.12) * (1.0 + a.x * 0.14);
    float orbit_angle = seed + t * (0.09 + hash12(vec2(seed, 4.0)) * 0.14) + sin(t * 0.13 + seed) * (0.42 + a.y * 0.16);
    vec2 position = vec2(cos(orbit_angle), sin(orbit_angle)) * orbit_radius;
    return vec3(position, 0.24 + hash12(vec2(seed, 8.0)) * 0.52);
}

// The particles packed for the fragment stage: positions two to a vec4, gains four to a vec4.
struct ParticleTable {
    vec4 positions[PARTICLES / 2];
    vec4 gains[PARTICLES / 4];
};

GeneratorOutput particle_bloom(GeneratorInput g, ParticleTable table) {
    float particles = 0.0;
    float hot = 0.0;
    [[unroll]] for (int index = 0; index < PARTICLES; ++index) {
        vec4 pair = table.positions[index / 2];
        vec2 position = index % 2 == 0 ? pair.xy : pair.zw;
        float distance = length(g.p - position);
        float glow = 0.0042 / max(distance * distance, 0.0016);
        particles += glow * table.gains[index / 4][index % 4];
        hot += glow * glow * 0.024;
    }
    float core = exp(-g.r * (5.0 + g.a.x * 0.7));
    float filament = line_glow(sin(g.theta * 3.0 + g.r * 8.0 - g.t * 0.16) * 0.10, 0.042) * exp(-g.r * 1.4);
    GeneratorOutput o;
    o.value = particles * (0.72 + g.b * 0.16 + g.a.z * 0.24) + core * 0.34 + filament * (0.08 + g.a.y * 0.12);
    o.accent = hot + core * (1.05 + g.b * 0.42) + filament * 0.18;
    o.hue = fract(g.theta / TAU + g.r * 0.24 + g.t * 0.018 + 0.62);
    o.atmosphere = exp(-g.r * 1.35) * 0.038;
    return o;
}

GeneratorOutput organic_cells(GeneratorInput g) {
    vec2 q = g.p * (1.82 + g.a.y * 0.42);
    vec2 cell = floor(q);
    vec2 local = fract(q) - 0.5;
    float nearest = 4.0;
    float second = 4.0;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            vec2 neighbor = vec2(float(x), float(y));
            vec2 random = hash22(cell + neighbor);
            vec2 point = neighbor + (0.36 + g.a.x * 0.11) * sin(g.t * 0.32 + TAU * random) - local;
            float distance = dot(point, point);
            second = max(nearest, min(second, distance));
            nearest = min(nearest, distance);
        }
    }
    float edge = sqrt(max(second, 0.0)) - sqrt(max(nearest, 0.0));
    float membrane = line_glow(edge - 0.17, 0.052);
    float inner_membrane = line_glow(edge - 0.28, 0.075);
    float nucleus = exp(-nearest * 12.0);
    GeneratorOutput o;
    o.value = membrane * 0.58 + inner_membrane * 0.14 + nucleus * 0.20;
    o.accent = membrane * membrane * membrane * 0.52 + nucleus * g.b * 0.24;
    o.hue = fract(hash12(cell) * 0.42 + nearest * 0.68 + 0.24);
    o.atmosphere = smoothstep_any(0.72, 0.04, nearest) * 0.016;
    return o;
}

GeneratorOutput audio_sculpture(GeneratorInput g) {
    float sculpture = 0.0;
    float core = 0.0;
    for (int band = 0; band < 5; ++band) {
        float n = float(band);
        float level = band == 0 ? g.a.x : band == 1 ? g.a.y : band == 2 ? g.a.z : g.a.w;
        float frequency = 3.2 + n * 1.72;
        float amplitude = 0.060 + level * (0.24 + n * 0.032);
        float center = (n - 2.0) * 0.19 + sin(g.p.x * frequency + g.t * (0.28 + n * 0.05)) * amplitude;
        float glow = line_glow(g.p.y - center, 0.022 + n * 0.004 + g.a.z * 0.010);
        float glow2 = glow * glow;
        sculpture += glow * (0.48 + n * 0.13);
        core += glow2 * glow2 * 0.26;
    }
    GeneratorOutput o;
    o.value = sculpture;
    o.accent = core + g.b * line_glow(g.p.y, 0.08) * 0.22;
    o.hue = clamp(g.uv.x * 0.62 + g.uv.y * 0.18 + 0.16, 0.0, 1.0);
    o.atmosphere = exp(-abs(g.p.y) * 3.0) * g.a.w * 0.04;
    return o;
}

GeneratorOutput celestial_drift(GeneratorInput g) {
    float stars = 0.0;
    float flare = 0.0;
    for (int plane = 0; plane < 3; ++plane) {
        float n = float(plane);
        float depth = n + fract(g.t * 0.035 + n * 0.31);
        float scale = 4.2 + depth * 5.8;
        vec2 q = g.p * scale + vec2(g.t * 0.025 * (depth + 1.0), -g.t * 0.012);
        vec2 cell = floor(q);
        vec2 local = fract(q) - 0.5;
        vec2 star_position = hash22(cell) - 0.5;
        float distance = length(local - star_position * 0.72);
        float brightness = pow_pos(hash12(cell + 4.2), 2.8);
        float star = brightness * exp(-distance * (24.0 + depth * 10.0));
        stars += star * (1.75 + depth * 0.52);
        vec2 star_delta = local - star_position * 0.72;
        flare += brightness * line_glow(star_delta.x, 0.012) * line_glow(star_delta.y, 0.09) * 0.16;
        flare += brightness * line_glow(star_delta.y, 0.012) * line_glow(star_delta.x, 0.09) * 0.16;
    }
    float galactic_band = fbm(vec2(g.p.x * 0.52 + g.t * 0.008, g.p.y * 2.4 + g.p.x * 0.38));
    float milky_way = smoothstep_any(0.38, 0.82, galactic_band) * exp(-abs(g.p.y + g.p.x * 0.18) * 1.45);
    GeneratorOutput o;
    o.value = stars * (1.0 + g.b * 0.18 + g.a.z * 0.42) + milky_way * (0.22 + g.a.x * 0.16);
    o.accent = flare + exp(-g.r * 8.0) * 0.24 + milky_way * stars * 0.48;
    o.hue = fract(g.theta / TAU + g.r * 0.12 + 0.58);
    o.atmosphere = milky_way * 0.075 + fbm(g.p * 0.55 + g.t * 0.012) * 0.012;
    return o;
}

GeneratorOutput moire_temple(GeneratorInput g) {
    vec2 center_a = g.p - vec2(sin(g.t * 0.16) * 0.34, cos(g.t * 0.11) * 0.18);
    vec2 center_b = g.p + vec2(cos(g.t * 0.13) * 0.30, sin(g.t * 0.09) * 0.24);
    float wave_a = sin(length(center_a) * (37.0 + g.a.x * 6.0) - g.t * 0.42);
    float wave_b = sin(length(center_b) * (41.0 + g.a.y * 5.0) + g.t * 0.36);
    float interference = abs(wave_a + wave_b) * 0.5;
    float threads = pow_pos(smoothstep_any(0.58, 0.98, interference), 2.5);
    GeneratorOutput o;
    o.value = threads * 1.08;
    o.accent = threads * threads * threads * (0.78 + g.b * 0.34);
    o.hue = fract(interference * 0.56 + g.r * 0.17 + 0.46);
    o.atmosphere = smoothstep_any(1.6, 0.0, g.r) * 0.018;
    return o;
}

GeneratorOutput silk_ribbons(GeneratorInput g) {
    vec2 q = rotate2(g.p, 0.24);
    float ribbons = 0.0;
    float shine = 0.0;
    for (int band = 0; band < 6; ++band) {
        float n = float(band);
        float center = (n - 2.5) * 0.24
                     + sin(q.x * (1.8 + n * 0.22 + g.a.z * 0.28) + g.t * (0.18 + n * 0.025) + n)
                     * (0.10 + g.a.y * 0.14);
        float distance = q.y - center - sin(q.x * 4.2 - g.t * 0.15) * 0.025;
        ribbons += line_glow(distance, 0.065) * (0.20 + n * 0.08);
        shine += line_glow(distance + 0.025, 0.014) * (0.28 + g.a.z * 0.32);
    }
    GeneratorOutput o;
    o.value = ribbons;
    o.accent = shine * (0.68 + g.b * 0.15);
    o.hue = clamp(q.x * 0.13 + q.y * 0.16 + 0.52, 0.0, 1.0);
    o.atmosphere = fbm(q * 0.7 + g.t * 0.015) * 0.02;
    return o;
}

GeneratorOutput laser_lattice(GeneratorInput g) {
    vec2 q = rotate2(g.p, sin(g.t * 0.10) * 0.20) * 2.6;
    vec2 warp = vec2(sin(q.y * 1.3 + g.t * 0.32), cos(q.x * 1.1 - g.t * 0.27)) * (0.12 + g.a.y * 0.24);
    float line_a = line_glow(abs(fract(q.x + warp.x) - 0.5) - 0.48, 0.016);
    float line_b = line_glow(abs(fract(q.y + warp.y) - 0.5) - 0.48, 0.016);
    float diagonal = line_glow(abs(fract((q.x + q.y) * 0.5 - g.t * 0.045) - 0.5) - 0.485, 0.012);
    GeneratorOutput o;
    o.value = max(line_a, line_b) * (0.92 + g.a.z * 0.26) + diagonal * (0.48 + g.a.x * 0.18);
    o.accent = line_a * line_b * (1.8 + g.b * 0.35) + diagonal * max(line_a, line_b) * 0.8;
    o.hue = fract(q.x * 0.06 + q.y * 0.045 + 0.48);
    o.atmosphere = 0.006;
    return o;
}

GeneratorOutput crystal_reactor(GeneratorInput g) {
    vec2 q = rotate2(g.p, g.t * 0.035) * 2.1;
    float sector = floor((g.theta + PI) / (TAU / 6.0));
    vec2 folded = rotate2(g.p, -sector * TAU / 6.0);
    float hex = abs(sd_hex(folded * (1.25 + g.b * 0.055 + g.a.x * 0.065)));
    float shell = line_glow(hex - 0.02, 0.035);
    float rings = line_glow(abs(fract(g.r * 4.0 - g.t * 0.11) - 0.5) - 0.46, 0.025);
    float facets = pow_pos(abs(sin(q.x * 3.1) * cos(q.y * 3.1)), 8.0);
    GeneratorOutput o;
    o.value = shell * 0.92 + rings * 0.48 + facets * smoothstep_any(1.1, 0.05, g.r) * 0.38;
    o.accent = shell * rings * 1.5 + exp(-g.r * 7.0) * 1.1;
    o.hue = clamp(g.r * 0.48 + facets * 0.22 + 0.25, 0.0, 1.0);
    o.atmosphere = exp(-g.r * 2.2) * 0.022;
    return o;
}

GeneratorOutput sacred_bloom(GeneratorInput g) {
    float segments = 10.0 + floor(g.a.y * 3.0);
    float folded = abs(fract(g.theta / TAU * segments + 0.5) - 0.5) * 2.0;
    float petal = cos(folded * PI) * (0.22 + g.a.x * 0.045) + 0.52;
    float contour = line_glow(g.r - petal - sin(g.r * 13.0 - g.t * 0.28) * 0.035, 0.045);
    float lace = line_glow(abs(fract(g.r * (6.0 + g.a.z * 1.2) - folded * 1.7 - g.t * 0.055) - 0.5) - 0.46, 0.022);
    GeneratorOutput o;
    o.value = (contour * 1.05 + lace * 0.52) * smoothstep_any(1.38, 0.03, g.r);
    o.accent = contour * lace * 1.4 + exp(-g.r * 8.5) * (0.75 + g.b * 0.38);
    o.hue = clamp(folded * 0.48 + g.r * 0.25 + 0.30, 0.0, 1.0);
    o.atmosphere = exp(-g.r * 2.4) * 0.024;
    return o;
}

GeneratorOutput deep_nebula(GeneratorInput g) {
    vec2 drift = vec2(g.t * 0.018, -g.t * 0.011);
    float coarse = fbm(g.p * 0.62 + drift);
    float detail = fbm(g.p * 1.74 - drift * 1.8 + coarse * 1.2);
    float cloud = smoothstep_any(0.40 - g.a.x * 0.075, 0.86, detail + coarse * (0.28 + g.a.y * 0.12));
    float cavities = smoothstep_any(0.72, 0.94, fbm(g.p * 2.6 + vec2(detail, coarse)));
    vec2 star_cell = floor(g.p * 13.0);
    vec2 star_local = fract(g.p * 13.0) - 0.5;
    vec2 star_position = hash22(star_cell) - 0.5;
    float star = pow_pos(hash12(star_cell + 9.2), 11.0) * exp(-length(star_local - star_position * 0.7) * 75.0);
    GeneratorOutput o;
    o.value = cloud * (0.18 + detail * 0.46) + star * (1.8 + g.a.z * 2.2);
    o.accent = cavities * cloud * (0.52 + g.b * 0.16) + star * 1.4;
    o.hue = clamp(coarse * 0.52 + detail * 0.32 + 0.12, 0.0, 1.0);
    o.atmosphere = coarse * 0.030;
    return o;
}

GeneratorOutput light_sweep(GeneratorInput g) {
    vec2 origin_a = vec2(-1.72, -0.92 + sin(g.t * 0.11) * 0.18);
    vec2 origin_b = vec2(1.72, -0.92 + cos(g.t * 0.09) * 0.18);
    vec2 ray_a = g.p - origin_a;
    vec2 ray_b = g.p - origin_b;
    float length_a = length(ray_a);
    float length_b = length(ray_b);
    float angle_a = atan2_any(ray_a.y, ray_a.x);
    float angle_b = atan2_any(ray_b.y, ray_b.x);
    float beams = 0.0;
    for (int beam = 0; beam < 3; ++beam) {
        float n = float(beam);
        float sweep = sin(g.t * (0.10 + n * 0.012) + n * 1.7) * (0.075 + g.a.y * 0.13);
        float center_a = 0.28 + n * 0.18 + sweep;
        float center_b = PI - (0.28 + n * 0.18 - sweep);
        float distance_a = sin(angle_a - center_a) * length_a;
        float distance_b = sin(angle_b - center_b) * length_b;
        float width = 0.050 + n * 0.012 + g.a.z * 0.018;
        float gain = 0.52 + n * 0.10 + g.a.x * 0.14;
        beams += line_glow(distance_a, width) * smoothstep_any(3.8, 0.18, length_a) * gain;
        beams += line_glow(distance_b, width) * smoothstep_any(3.8, 0.18, length_b) * gain;
    }
    float haze_a = exp(-abs(sin(angle_a - 0.48)) * 4.2) * smoothstep_any(3.8, 0.2, length_a);
    float haze_b = exp(-abs(sin(angle_b - (PI - 0.48))) * 4.2) * smoothstep_any(3.8, 0.2, length_b);
    float source_a = exp(-length_a * 4.8);
    float source_b = exp(-length_b * 4.8);
    GeneratorOutput o;
    o.value = beams * 0.82 + (haze_a + haze_b) * 0.14 + (source_a + source_b) * 0.52;
    o.accent = pow_pos(beams, 2.25) * (0.36 + g.b * 0.18) + (source_a + source_b) * 1.28;
    o.hue = clamp(g.uv.x * 0.82 + g.uv.y * 0.12, 0.0, 1.0);
    o.atmosphere = (haze_a + haze_b) * 0.038;
    return o;
}

GeneratorOutput run_generator(int number, GeneratorInput g, ParticleTable particles) {
    switch (number) {
        case GENERATOR_MOLTEN_FLOW: return liquid_chrome(g);
        case GENERATOR_SOLAR_BLOOM: return solar_veil(g);
        case GENERATOR_NEON_TUNNEL: return infinity_cathedral(g);
        case GENERATOR_PLASMA_FIELD: return aurora_field(g);
        case GENERATOR_PRISM_GRID: return laser_architecture(g);
        case GENERATOR_ORBIT_RINGS: return particle_bloom(g, particles);
        case GENERATOR_VORONOI_CELLS: return organic_cells(g);
        case GENERATOR_AUDIO_SCOPE: return audio_sculpture(g);
        case GENERATOR_STAR_DRIVE: return celestial_drift(g);
        case GENERATOR_CHECKER_PULSE: return moire_temple(g);
        case GENERATOR_FLUID_BANDS: return silk_ribbons(g);
        case GENERATOR_LASER_LATTICE: return laser_lattice(g);
        case GENERATOR_HEX_REACTOR: return crystal_reactor(g);
        case GENERATOR_MANDALA: return sacred_bloom(g);
        case GENERATOR_NOISE_CLOUD: return deep_nebula(g);
        default: return light_sweep(g);  // GENERATOR_SCAN_BEAMS
    }
}

#endif
