#pragma once
// Instruction-set dispatch for the runtime's SIMD kernels: the best variant the CPU supports is used,
// and tests can force a variant so every one is exercised on one machine. Thread-safe (atomic).
//
// Every variant computes the same bits: int8 products are summed exactly in int32, and the float
// element-wise code is compiled without contraction, so only the speed depends on the variant.

namespace tessivo::asr::kernels {

// Ordered by preference on a CPU that has several.
enum class Isa {
    generic = 0,     // plain C++
    avx2 = 1,        // AVX2 + FMA: int8 products as unsigned x signed byte pairs (vpmaddubsw)
    avx512bw = 2,    // AVX-512 F/BW/VL/DQ: the same products on 512-bit registers
    avx_vnni = 3,    // AVX-VNNI (256-bit vpdpbusd) with AVX2
    avx512_vnni = 4, // AVX-512 VNNI (512-bit vpdpbusd)
};
constexpr int ISA_COUNT = 5;

// The variant in use.
Isa active_isa();
// Best variant this CPU supports.
Isa best_isa();
// Whether this CPU can run the variant.
bool isa_supported(Isa isa);
// Test hook: force a variant (the best supported one at or below the request); returns the previous one.
Isa force_isa(Isa isa);
const char* isa_name(Isa isa);
// The CPU's model name and the instruction-set features the kernels look at (for reports).
const char* cpu_model_name();
const char* cpu_features();

} // namespace tessivo::asr::kernels
