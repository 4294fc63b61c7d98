#pragma once
// Instruction-set dispatch for the runtime's SIMD kernels: the best variant the CPU supports is used,
// and tests can force a variant so every one is exercised on one machine. Thread-safe (atomic).

namespace tessivo::asr::kernels {

enum class Isa { generic = 0, avx2 = 1 };

// The variant in use.
Isa active_isa();
// Best variant this CPU supports.
Isa best_isa();
// Test hook: force a variant (clamped to what the CPU supports); returns the previous one.
Isa force_isa(Isa isa);
const char* isa_name(Isa isa);

} // namespace tessivo::asr::kernels
