// Kernels against plain reference computations, for every instruction-set variant of this CPU.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "asr/kernels/gemm.h"
#include "asr/kernels/isa.h"
#include "asr/kernels/ops.h"

using namespace tessivo::asr::kernels;

namespace {

// The value of a half-precision bit pattern by the format's definition: sign, 5-bit exponent (bias 15,
// 0 for subnormals, 31 for infinity and NaN), 10-bit fraction.
float half_value(int h) {
    const int exp = (h >> 10) & 0x1f, fraction = h & 0x3ff;
    const float sign = (h & 0x8000) != 0 ? -1.0f : 1.0f;
    if (exp == 31)
        return fraction != 0 ? std::nanf("") : sign * INFINITY;
    // Subnormals have no implicit leading 1: pattern 0x0001 is 1 * 2^-24, the smallest positive
    // value.
    if (exp == 0)
        return sign * std::ldexp(static_cast<float>(fraction), -24);
    // The implicit 1 becomes 1024 in units of the fraction. For 0x3c00, exp is 15 and fraction 0,
    // giving 1024 * 2^-10 = 1.
    return sign * std::ldexp(static_cast<float>(1024 + fraction), exp - 25);
}

// Runs each test once per variant. The chosen variant is process-wide state, so SetUp saves the
// previous one and TearDown puts it back. A skipped test still reaches TearDown, where _prev is
// then generic.
class Kernels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!isa_supported(GetParam()))
            GTEST_SKIP() << isa_name(GetParam()) << " is not supported by this CPU (" << cpu_features() << ")";
        _prev = force_isa(GetParam());
        // force_isa settles for a lesser variant when the requested one is missing, so without
        // this check a test could pass while exercising the wrong kernels.
        ASSERT_EQ(active_isa(), GetParam());
    }
    void TearDown() override { force_isa(_prev); }
    Isa _prev = Isa::generic;
};

// Exact: activations and weights at the extremes of [-127, 127] must not saturate anywhere.
TEST_P(Kernels, Int8GemmIsExactAndDequantisesWithBothScales) {
    // One product can reach 127 * 127 = 16129, so three of them (48387) already exceed a signed
    // 16-bit sum. The sizes include single rows, odd widths and depths such as 5 and 1601 that
    // leave remainders in blocked loops.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> q(-127, 127);
    for (auto [m, n, k] : {std::tuple{1, 1, 1},
                           {3, 17, 5},
                           {4, 16, 64},
                           {9, 40, 70},
                           {70, 33, 385},
                           {130, 300, 64},
                           {9, 20, 1601},
                           {1, 70, 1030},
                           {2, 33, 7},
                           {17, 65, 516}}) {
        std::vector<float> x(static_cast<size_t>(m) * k);
        for (auto& v : x)
            v = static_cast<float>(q(rng)) / 16.0f;
        // Gives row 0 the largest possible magnitude, so its scale is 127 / (127 / 16) = 16 and
        // its values return to the whole numbers drawn above. Other rows scale by whatever maximum
        // they happened to draw.
        x[0] = 127.0f / 16.0f; // row amax -> exact 127 steps
        std::vector<std::int8_t> w(static_cast<size_t>(n) * k);
        // Every third weight is an extreme of alternating sign: index 0 gets -127, 3 gets 127, 6
        // gets -127.
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = static_cast<std::int8_t>(i % 3 == 0 ? (i % 2 ? 127 : -127) : q(rng));
        std::vector<float> wscale(n), bias(n);
        for (int j = 0; j < n; ++j) {
            // Scale and bias differ for each output column, so a kernel that mixes up columns
            // gives a wrong value.
            wscale[j] = 10.0f + j;
            bias[j] = 0.25f * j;
        }
        PackedInt8 packed(w.data(), wscale.data(), n, k);
        // Quantised rows are k_pad apart, not k, because the packed weights may need a padded
        // depth. The same stride must go to quantize_rows and to the reference sum below.
        std::vector<std::int8_t> xq(static_cast<size_t>(m) * packed.k_pad());
        std::vector<float> xs(m);
        quantize_rows(x.data(), m, k, k, xq.data(), packed.k_pad(), xs.data(), 2);
        std::vector<float> y(static_cast<size_t>(m) * n);
        gemm_s8(xq.data(), xs.data(), m, packed, bias.data(), Activation::none, nullptr, 0, y.data(), n, 2);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                std::int64_t acc = 0;
                for (int t = 0; t < k; ++t)
                    acc += static_cast<std::int64_t>(xq[static_cast<size_t>(i) * packed.k_pad() + t]) *
                           w[static_cast<size_t>(j) * k + t];
                // The result is compared for equality, so the order of float operations matters:
                // multiply by the reciprocal of the row scale, divide by the weight scale, then
                // add the bias.
                const float expect = (static_cast<float>(acc) * (1.0f / xs[i])) / wscale[j] + bias[j];
                ASSERT_EQ(y[static_cast<size_t>(i) * n + j], expect)
                    << m << "x" << n << "x" << k << " at " << i << "," << j;
            }
    }
}

TEST_P(Kernels, QuantisationRoundsHalfToEvenPerRow) {
    // The first row's maximum of 127 gives scale 1, so the other values show the rounding
    // directly: 0.5 becomes 0, 1.5 becomes 2 and -2.5 becomes -2. Rounding halves away from zero
    // would give 1, 2 and -3. The second row has no maximum to divide by.
    std::vector<float> x = {127.0f, 0.5f, 1.5f, -2.5f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<std::int8_t> q(8);
    std::vector<float> s(2);
    quantize_rows(x.data(), 2, 4, 4, q.data(), 4, s.data(), 1);
    EXPECT_EQ(s[0], 1.0f);
    EXPECT_EQ((std::vector<int>{q[0], q[1], q[2], q[3]}), (std::vector<int>{127, 0, 2, -2}));
    EXPECT_EQ(s[1], 1.0f) << "all-zero row keeps scale 1";
}

TEST_P(Kernels, GeluSoftmaxAndNormMatchDoublePrecision) {
    std::vector<float> x;
    for (float v = -12.0f; v <= 12.0f; v += 0.0137f) // NOLINT(cert-flp30-c): any points in the range will do
        x.push_back(v);
    std::vector<float> g = x;
    gelu(g.data(), static_cast<std::int64_t>(g.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        // The reference is the exact erf form of GELU, not the tanh approximation.
        const double e = 0.5 * x[i] * (1.0 + std::erf(x[i] / std::sqrt(2.0)));
        ASSERT_NEAR(g[i], e, 1e-6 + 2e-7 * std::fabs(e)) << x[i];
    }
    std::vector<float> s(x.begin(), x.begin() + 1000);
    softmax(s.data(), 1000);
    // Subtracting the maximum keeps every exponential at or below 1. The points ascend, so the
    // maximum is the last of the 1000, about 1.69.
    double m = *std::max_element(x.begin(), x.begin() + 1000), sum = 0;
    for (int i = 0; i < 1000; ++i)
        sum += std::exp(static_cast<double>(x[i]) - m);
    for (int i = 0; i < 1000; ++i)
        ASSERT_NEAR(s[i], std::exp(x[i] - m) / sum, 1e-6 * s[i] + 1e-12);
    std::vector<float> l(x.begin(), x.begin() + 1000);
    log_softmax(l.data(), 1000);
    // Entry 999 is the maximum itself, so the expected value reduces to -log(sum).
    EXPECT_NEAR(l[999], x[999] - m - std::log(sum), 1e-5);
    // A hugely negative input must give exactly zero, and 80 lies near the top of the float range,
    // which ends at about exp(88.7).
    std::vector<float> e = {-1e30f, -100.0f, 0.0f, 80.0f};
    exp_inplace(e.data(), 4);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_NEAR(e[3] / std::exp(80.0), 1.0, 1e-6);

    std::vector<float> row = {1, 2, 3, 4, 5, 6, 7, 8}, gamma(8, 2.0f), beta(8, 1.0f), out(8);
    layer_norm(row.data(), out.data(), 1, 8, gamma.data(), beta.data(), 1e-5f, 1);
    // Mean and variance of 1 to 8, with the variance divided by 8 and not 7: 42 / 8 = 5.25. With
    // gamma 2 and beta 1 the first output is about -1.528 * 2 + 1 = -2.055.
    const double mean = 4.5, var = 5.25;
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(out[i], (row[i] - mean) / std::sqrt(var + 1e-5) * 2 + 1, 1e-5);
}

// The same int8 layer (quantise, GEMM with bias, GELU and residual) and the float element-wise kernels
// give the same bits on this variant as on the plain C++ one.
TEST_P(Kernels, ResultsAreBitIdenticalToGeneric) {
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (const auto& shape : {std::tuple{1, 51, 384}, {5, 1536, 384}, {67, 96, 1540}, {300, 64, 80}}) {
        const int m = std::get<0>(shape), n = std::get<1>(shape), k = std::get<2>(shape);
        std::vector<float> w(static_cast<size_t>(n) * k), x(static_cast<size_t>(m) * k), bias(n),
            res(static_cast<size_t>(m) * n);
        for (auto* v : {&w, &x, &bias, &res})
            for (auto& e : *v)
                e = nd(rng);
        // Weights are packed after the variant is forced, so the same variant packs and multiplies
        // them. y enters as the residual and is also the output, which covers the in-place case.
        auto run = [&](Isa isa) {
            force_isa(isa);
            PackedInt8 packed = PackedInt8::quantize(w.data(), n, k, true, 3);
            std::vector<std::int8_t> xq(static_cast<size_t>(m) * packed.k_pad());
            std::vector<float> xs(m);
            quantize_rows(x.data(), m, k, k, xq.data(), packed.k_pad(), xs.data(), 3);
            std::vector<float> y(res);
            gemm_s8(xq.data(), xs.data(), m, packed, bias.data(), Activation::gelu, y.data(), n, y.data(), n, 3);
            std::vector<float> out(y);
            layer_norm(y.data(), out.data(), m, n, bias.data(), bias.data(), 1e-5f, 2);
            for (int r = 0; r < m; ++r)
                softmax(out.data() + static_cast<size_t>(r) * n, n);
            // Both stages are returned together: a mismatch below index m * n lies in the int8
            // layer, a later one in layer_norm or softmax.
            y.insert(y.end(), out.begin(), out.end());
            return y;
        };
        const std::vector<float> got = run(GetParam());
        const std::vector<float> expect = run(Isa::generic);
        // The generic run left its own variant active, so the one under test is selected again.
        force_isa(GetParam());
        ASSERT_EQ(got.size(), expect.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expect[i]) << m << "x" << n << "x" << k << " at " << i;
    }
}

// Every half-precision value, subnormals and infinities included, converts exactly.
TEST_P(Kernels, HalfToFloatIsExactForEveryValue) {
    // The extra byte lets the patterns start at index 1.
    std::vector<std::uint8_t> bytes(2 * 65536 + 1);
    for (int h = 0; h < 65536; ++h) {
        bytes[1 + 2 * h] = static_cast<std::uint8_t>(h & 0xff); // odd offset: unaligned, as in the file
        bytes[2 + 2 * h] = static_cast<std::uint8_t>(h >> 8);
    }
    std::vector<float> out(65536);
    half_to_float_row(bytes.data() + 1, out.data(), 65536);
    for (int h = 0; h < 65536; ++h) {
        const float expect = half_value(h);
        // NaN never compares equal, so only its being NaN is checked. Other values are compared by
        // bits, which also tells -0 from 0.
        if (std::isnan(expect))
            ASSERT_TRUE(std::isnan(out[h])) << h;
        else
            // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bits are what is compared
            ASSERT_EQ(std::memcmp(&out[h], &expect, 4), 0) << h << ": " << out[h] << " vs " << expect;
    }
}

TEST(KernelDispatch, ForcingPicksTheBestSupportedVariantAtOrBelowTheRequest) {
    // Saves the active variant for the end of the test. Asking for the top variant falls back to
    // the best one this CPU supports.
    const Isa prev = force_isa(Isa::avx512_vnni);
    EXPECT_EQ(active_isa(), best_isa()) << "the most capable variant was asked for";
    force_isa(Isa::generic);
    EXPECT_EQ(active_isa(), Isa::generic);
    force_isa(prev);
    // Checks nothing; it records in the log which variants the suite above really ran.
    for (int i = 0; i < ISA_COUNT; ++i)
        std::printf("%-12s %s\n", isa_name(static_cast<Isa>(i)),
                    isa_supported(static_cast<Isa>(i)) ? "runs here" : "not supported by this CPU: skipped");
}

// googletest accepts only letters, digits and underscores in these suffixes, and they must be
// unique, so isa_name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Isa, Kernels,
                         ::testing::Values(Isa::generic, Isa::avx2, Isa::avx512bw, Isa::avx_vnni, Isa::avx512_vnni),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

} // namespace
