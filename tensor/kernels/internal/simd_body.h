// Kernel bodies shared by the SIMD variants. A variant file defines a traits type `V` (vector width,
// loads, stores, arithmetic, integer lanes) and includes this file inside its own namespace; the
// bodies below are written once against those traits. Nothing here may use standard-library templates
// (see table.h).

static inline int64_t imin(int64_t a, int64_t b) { return a < b ? a : b; }
static inline int64_t imax(int64_t a, int64_t b) { return a > b ? a : b; }

// Element i (an index, not a byte offset) widened to float32. The vector loops use it for their
// tails, so it has to accept the same types they do, plus u8, which they do not handle.
static inline float scalarLoad(const void* p, Elem t, int64_t i) {
    switch (t) {
        case Elem::f32:
            return static_cast<const float*>(p)[i];
        case Elem::f16:
            return codec::f16ToFloat(static_cast<const uint16_t*>(p)[i]);
        case Elem::bf16:
            return codec::bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
        case Elem::u8:
            return static_cast<float>(static_cast<const uint8_t*>(p)[i]);
    }
    return 0.0f;
}

// Counterpart of scalarLoad. The half types are rounded by the codec; u8 drops the fraction, and
// since C++ leaves an out-of-range float to integer conversion undefined, v must truncate to
// 0..255.
static inline void scalarStore(void* p, Elem t, int64_t i, float v) {
    switch (t) {
        case Elem::f32:
            static_cast<float*>(p)[i] = v;
            break;
        case Elem::f16:
            static_cast<uint16_t*>(p)[i] = codec::floatToF16(v);
            break;
        case Elem::bf16:
            static_cast<uint16_t*>(p)[i] = codec::floatToBf16(v);
            break;
        case Elem::u8:
            static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(v);
            break;
    }
}

// ---- Conversion -------------------------------------------------------------------------------------

// Forced inline: as calls, each store of a bfloat16 add cost about 13 cycles.
[[gnu::always_inline]] static inline typename V::F loadAny(const void* p, Elem t, int64_t i) {
    switch (t) {
        case Elem::f16:
            return V::loadF16(static_cast<const uint16_t*>(p) + i);
        case Elem::bf16:
            return V::loadBf16(static_cast<const uint16_t*>(p) + i);
        // Everything that is not a half type is read as float32, u8 included, so byte data must be
        // diverted before it reaches this function, as convertRow does.
        default:
            return V::load(static_cast<const float*>(p) + i);
    }
}

// The type must match the buffer as in loadAny: the default branch writes V::N full floats, four
// bytes per element.
[[gnu::always_inline]] static inline void storeAny(void* p, Elem t, int64_t i, typename V::F v) {
    switch (t) {
        case Elem::f16:
            V::storeF16(static_cast<uint16_t*>(p) + i, v);
            break;
        case Elem::bf16:
            V::storeBf16(static_cast<uint16_t*>(p) + i, v);
            break;
        default:
            V::store(static_cast<float*>(p) + i, v);
            break;
    }
}

// The loop of one pair of types, its type switches resolved at compile time (a switch per vector made the
// conversions of a 2048-wide bfloat16 add take half of its 5 us).
template <Elem IN, Elem OUT>
static void convertTyped(const void* in, void* out, int64_t n) {
    int64_t i = 0;
    // Whole vectors first, then single elements; with n below V::N the scalar loop does all the
    // work. Neither loop touches memory past element n.
    for (; i + V::N <= n; i += V::N) storeAny(out, OUT, i, loadAny(in, IN, i));
    for (; i < n; ++i) scalarStore(out, OUT, i, scalarLoad(in, IN, i));
}

// Second half of the dispatch: the input type is already a template argument, and this switch
// fixes the output type, so the loop in convertTyped runs without a type test per vector.
template <Elem IN>
static void convertFrom(const void* in, void* out, Elem outType, int64_t n) {
    switch (outType) {
        case Elem::f16:
            return convertTyped<IN, Elem::f16>(in, out, n);
        case Elem::bf16:
            return convertTyped<IN, Elem::bf16>(in, out, n);
        default:
            return convertTyped<IN, Elem::f32>(in, out, n);
    }
}

static void convertRow(const void* in, Elem inType, void* out, Elem outType, int64_t n) {
    // Bytes go element by element, because loadAny and storeAny would treat a u8 buffer as floats
    // and run over four times its length.
    if (inType == Elem::u8 || outType == Elem::u8) {
        for (int64_t i = 0; i < n; ++i) scalarStore(out, outType, i, scalarLoad(in, inType, i));
        return;
    }
    switch (inType) {
        case Elem::f16:
            return convertFrom<Elem::f16>(in, out, outType, n);
        case Elem::bf16:
            return convertFrom<Elem::bf16>(in, out, outType, n);
        default:
            return convertFrom<Elem::f32>(in, out, outType, n);
    }
}

// out[i] = a[i] op b[i] in float32, rounded once to T.
template <Elem T, Arith OP>
static void arithmeticTyped(const void* a, const void* b, void* out, int64_t n) {
    // OP is a template argument, so one branch survives in each instantiation and the loop below
    // carries no test of the operation.
    const auto apply = [](typename V::F x, typename V::F y) {
        if constexpr (OP == Arith::add) return V::add(x, y);
        if constexpr (OP == Arith::subtract) return V::sub(x, y);
        if constexpr (OP == Arith::multiply) return V::mul(x, y);
    };
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) storeAny(out, T, i, apply(loadAny(a, T, i), loadAny(b, T, i)));
    for (; i < n; ++i) {
        const float x = scalarLoad(a, T, i), y = scalarLoad(b, T, i);
        // The tail computes in float32 and rounds on store just as the vector path does, so an
        // element's value goes through the same two steps wherever it falls in the row.
        scalarStore(out, T, i, OP == Arith::add ? x + y : OP == Arith::subtract ? x - y : x * y);
    }
}

template <Elem T>
static void arithmeticOf(Arith op, const void* a, const void* b, void* out, int64_t n) {
    switch (op) {
        case Arith::add:
            return arithmeticTyped<T, Arith::add>(a, b, out, n);
        case Arith::subtract:
            return arithmeticTyped<T, Arith::subtract>(a, b, out, n);
        case Arith::multiply:
            return arithmeticTyped<T, Arith::multiply>(a, b, out, n);
    }
}

// Both inputs and the output share type t. Anything but the half types is handled as float32, so
// u8 rows must not be passed here.
static void arithmeticRow(Arith op, const void* a, const void* b, Elem t, void* out, int64_t n) {
    switch (t) {
        case Elem::f16:
            return arithmeticOf<Elem::f16>(op, a, b, out, n);
        case Elem::bf16:
            return arithmeticOf<Elem::bf16>(op, a, b, out, n);
        default:
            return arithmeticOf<Elem::f32>(op, a, b, out, n);
    }
}

// Declared early because qmvTRows and qmvTRowsOne add their bias terms with it, while the
// definition stands with the attention kernels.
static float dot(const float* a, const float* b, int64_t n);

// ---- Quantized unpacking ----------------------------------------------------------------------------

// Lane tables for a chunk of 32 elements of BITS bits (BITS words): element e starts at bit e·BITS.
template <int BITS>
struct LaneTable {
    // For element e: lo is the word with its first bit, hi the word after it, sh the right shift
    // that brings that bit to position 0, and shl the left shift that places the bits continued in
    // hi. With BITS = 3, element 10 starts at bit 30: lo = 0, sh = 30 gives two bits, hi = 1, shl
    // = 2 supplies the third.
    int32_t lo[32], hi[32], sh[32], shl[32];
    constexpr LaneTable() : lo{}, hi{}, sh{}, shl{} {
        for (int e = 0; e < 32; ++e) {
            int bit = e * BITS;
            lo[e] = bit >> 5;
            // For the last elements this can point one past the chunk's words (BITS = 3, e = 31:
            // words 0 to 2, hi = 3). Such a code ends inside its lo word, so whatever the lane
            // holds lands above the code and is masked off.
            hi[e] = (bit >> 5) + 1;
            sh[e] = bit & 31;
            // A code starting on a word boundary gets a count of 32. The variable shift must then
            // yield zero, as the x86 ones do; a shift that took the count modulo 32 would merge
            // the next word into the code.
            shl[e] = 32 - (bit & 31);
        }
    }
};

template <int BITS>
struct Unpacker {
    static constexpr LaneTable<BITS> table{};
    // With 1, 2, 4 or 8 bits no code crosses a word, so the second permute, shift and merge are
    // compiled out; 3, 5 and 6 bits need them.
    static constexpr bool kStraddles = (32 % BITS) != 0;

    // Codes of lanes [v·N, v·N + N) of a chunk whose words are in `words`.
    static inline typename V::I codes(typename V::I words, int v) {
        // Each lane fetches the word its own code starts in, so one vector of packed words serves
        // all V::N codes; v selects which stretch of the lane table is used.
        typename V::I lo = V::perm(words, V::loadLanes(table.lo + v * V::N));
        typename V::I val = V::srlv(lo, V::loadLanes(table.sh + v * V::N));
        if constexpr (kStraddles) {
            typename V::I hi = V::perm(words, V::loadLanes(table.hi + v * V::N));
            val = V::or_(val, V::sllv(hi, V::loadLanes(table.shl + v * V::N)));
        }
        // Removes the later codes that share the word as well as surplus bits from hi; for BITS =
        // 5 the mask is 31.
        return V::and_(val, V::set1i((1u << BITS) - 1u));
    }
};

// Decoded element values (before the group scale) of lanes v of a chunk.
template <QuantMode MODE, int BITS>
static inline typename V::F chunkValues(typename V::I words, int v) {
    // Affine codes are plain unsigned integers and become floats directly. In the other modes the
    // code is itself a small float, which the traits decode from the same integer lanes.
    typename V::I c = Unpacker<BITS>::codes(words, v);
    if constexpr (MODE == QuantMode::affine)
        return V::cvt(c);
    else if constexpr (MODE == QuantMode::mxfp8)
        return V::e4m3(c);
    else
        return V::e2m1(c);
}

// idx counts groups over the whole matrix, row · groups per row + group. Only affine scales follow
// w.scaleType; the other modes store one byte per group, read as e8m0 for the mx formats and as
// e4m3 for nvfp4.
static inline float groupScaleOf(const QMatrix& w, int64_t idx) {
    switch (w.format.mode) {
        case QuantMode::affine:
            return scalarLoad(w.scales, w.scaleType, idx);
        case QuantMode::mxfp4:
        case QuantMode::mxfp8:
            return codec::e8m0ToFloat(static_cast<const uint8_t*>(w.scales)[idx]);
        case QuantMode::nvfp4:
            return codec::e4m3ToFloat(static_cast<const uint8_t*>(w.scales)[idx]);
    }
    return 0.0f;
}

// A missing bias array and the non-affine modes both give 0, so callers need no separate case.
static inline float groupBiasOf(const QMatrix& w, int64_t idx) {
    return (w.format.mode == QuantMode::affine && w.biases) ? scalarLoad(w.biases, w.scaleType, idx) : 0.0f;
}

// Elements per chunk: 32, or 16 for nvfp4's 16-element groups.
template <QuantMode MODE>
static constexpr int kChunk = MODE == QuantMode::nvfp4 ? 16 : 32;

// ---- Transposed quantized product (decode and small batches) ----------------------------------------

// Decodes groups [g0, g0 + n) of row r's scales (and affine biases) into float buffers.
static inline void bf16Row(const uint16_t* in, float* out, int64_t n) {
    // Widens n bfloat16 values; decodeGroupScales calls it once for the scales and once for the
    // biases of a row piece.
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) V::store(out + i, V::loadBf16(in + i));
    for (; i < n; ++i) out[i] = codec::bf16ToFloat(in[i]);
}

static inline void decodeGroupScales(const QMatrix& w, int64_t r, int64_t g0, int64_t n, float* sOut, float* bOut) {
    // Scales and biases are stored row after row with one entry per group, so the same base index
    // serves both arrays.
    const int64_t base = r * w.groupsPerRow() + g0;
    // Bfloat16 scales (the stored format of quantized checkpoints) take an inlined loop: with 1-bit weights
    // a group's scale and bias are a third of its bytes, and the generic conversion's call and type
    // dispatch per group cost as much as the group's product.
    if (w.format.mode == QuantMode::affine && w.scaleType == Elem::bf16) {
        bf16Row(static_cast<const uint16_t*>(w.scales) + base, sOut, n);
        if (w.biases)
            bf16Row(static_cast<const uint16_t*>(w.biases) + base, bOut, n);
        else
            for (int64_t i = 0; i < n; ++i) bOut[i] = 0.0f;
        return;
    }
    if (w.format.mode == QuantMode::affine) {
        // Here the element type is known only at run time, so the base index is turned into a byte
        // offset before the general conversion.
        convertRow(static_cast<const char*>(w.scales) + base * static_cast<int64_t>(elemSize(w.scaleType)), w.scaleType,
                   sOut, Elem::f32, n);
        if (w.biases)
            convertRow(static_cast<const char*>(w.biases) + base * static_cast<int64_t>(elemSize(w.scaleType)),
                       w.scaleType, bOut, Elem::f32, n);
        else
            for (int64_t i = 0; i < n; ++i) bOut[i] = 0.0f;
        return;
    }
    // bOut is left unwritten in these modes. The callers read it only under affine, and a new
    // caller must do the same or clear it first.
    for (int64_t i = 0; i < n; ++i) sOut[i] = groupScaleOf(w, base + i);
}

// Groups decoded per pass of a row (bounds the stack buffers).
static constexpr int64_t kGroupBlock = 256;

template <QuantMode MODE, int BITS, int MB>
static void qmvTRows(const float* x, int64_t ldx, const float* xSums, const QMatrix& w, int64_t n0, int64_t n1,
                     float* y, int64_t ldy) {
    // Computes y[m, n] = Σ_g s_g · Σ q·x + Σ_g b_g · xSums[m, g]. The second term follows from Σ
    // (s·q + b)·x = s·Σ q·x + b·Σ x, so xSums has to hold the sum of x over each group, and the
    // biases never enter the inner loop.
    constexpr int CH = kChunk<MODE>;
    constexpr int VPC = CH / V::N;       // vectors per chunk
    constexpr int WPC = CH * BITS / 32;  // words per chunk
    // Two independent accumulator chains per input row; the same for every row count, so a row's result
    // does not depend on how many rows share the pass (batched decode gives each generation its solo result).
    constexpr int PW = 2;
    // A chunk that fits one vector has only one chain: 16 elements with 16 lanes give VPC = 1 and
    // P = 1, while 32 elements with 8 lanes give VPC = 4 and P = 2.
    constexpr int P = PW < VPC ? PW : VPC;
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, wpr = w.wordsPerRow();
    const int64_t chunksPerGroup = gs / CH;
    float sBuf[kGroupBlock], bBuf[kGroupBlock];
    for (int64_t n = n0; n < n1; ++n) {
        const uint32_t* row = w.packed + n * wpr;
        typename V::F acc[MB];
        float biasAcc[MB];
        for (int m = 0; m < MB; ++m) {
            acc[m] = V::zero();
            biasAcc[m] = 0.0f;
        }
        // Scales are decoded at most 256 groups at a time, which lets the stack buffers have a
        // fixed size for any K; acc and biasAcc carry on across the passes.
        for (int64_t gb = 0; gb < G; gb += kGroupBlock) {
            const int64_t gn = imin(kGroupBlock, G - gb);
            decodeGroupScales(w, n, gb, gn, sBuf, bBuf);
            for (int64_t gg = 0; gg < gn; ++gg) {
                const int64_t g = gb + gg;
                // The chains restart at zero for every group, because each group's sum has to be
                // multiplied by its own scale before it joins the row total.
                typename V::F qd[MB][P];
                for (int m = 0; m < MB; ++m)
                    for (int p = 0; p < P; ++p) qd[m][p] = V::zero();
                for (int64_t c = 0; c < chunksPerGroup; ++c) {
                    const int64_t e0 = g * gs + c * CH;
                    // The division is exact: a chunk always fills whole words. With 3-bit codes,
                    // element 64 starts at bit 192, which is word 6.
                    const uint32_t* cw = row + e0 * BITS / 32;
                    if constexpr (MODE == QuantMode::affine && BITS == 1) {
                        // A 1-bit code is 0 or 1, so the product q·x is either nothing or x
                        // itself: adding x under the bit mask replaces unpacking and multiplying.
                        const typename V::BitWord word = V::bitWord(cw[0]);
                        for (int v = 0; v < VPC; ++v)
                            for (int m = 0; m < MB; ++m)
                                qd[m][v % P] =
                                    V::maskedAdd(qd[m][v % P], word, v, V::load(x + m * ldx + e0 + v * V::N));
                    } else {
                        typename V::I words = V::template loadExact<WPC>(cw);
                        for (int v = 0; v < VPC; ++v) {
                            // The codes are decoded once per vector and reused for all MB input
                            // rows, which is what makes a pass over several rows cheaper than
                            // separate passes.
                            typename V::F q = chunkValues<MODE, BITS>(words, v);
                            for (int m = 0; m < MB; ++m)
                                qd[m][v % P] = V::fma(q, V::load(x + m * ldx + e0 + v * V::N), qd[m][v % P]);
                        }
                    }
                }
                // One multiply-add per group applies the scale to the summed chains, so the inner
                // loop works on unscaled codes.
                const typename V::F sv = V::set1(sBuf[gg]);
                for (int m = 0; m < MB; ++m) {
                    typename V::F t = qd[m][0];
                    for (int p = 1; p < P; ++p) t = V::add(t, qd[m][p]);
                    acc[m] = V::fma(sv, t, acc[m]);
                }
            }
            // xSums is read for every affine matrix, including one without biases, whose bBuf is
            // zeros. It may be null only in the other modes.
            if constexpr (MODE == QuantMode::affine)
                for (int m = 0; m < MB; ++m) biasAcc[m] += dot(bBuf, xSums + m * G + gb, gn);
        }
        for (int m = 0; m < MB; ++m) y[m * ldy + n] = V::hsum(acc[m]) + biasAcc[m];
    }
}

// One input row (decode): NR output rows per pass, so every activation load serves NR rows and the
// accumulator chains of the rows overlap instead of waiting on one another.
template <QuantMode MODE, int BITS, int NR>
static void qmvTRowsOne(const float* x, const float* xSums, const QMatrix& w, int64_t n0, float* y) {
    // Same formula as qmvTRows with the roles swapped: one input row, NR weight rows. Chains,
    // order of additions and bias handling match it, so an output is the same whichever of the two
    // functions computes it.
    constexpr int CH = kChunk<MODE>;
    constexpr int VPC = CH / V::N;
    constexpr int WPC = CH * BITS / 32;
    constexpr int P = VPC < 2 ? VPC : 2;
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, wpr = w.wordsPerRow();
    const int64_t chunksPerGroup = gs / CH;
    // With NR = 4 the two buffers take 2 · 4 · 256 floats, 8 KB of stack.
    float sBuf[NR][kGroupBlock], bBuf[NR][kGroupBlock];
    const uint32_t* rows[NR];
    typename V::F acc[NR];
    float biasAcc[NR];
    for (int r = 0; r < NR; ++r) {
        rows[r] = w.packed + (n0 + r) * wpr;
        acc[r] = V::zero();
        biasAcc[r] = 0.0f;
    }
    (void)K;
    for (int64_t gb = 0; gb < G; gb += kGroupBlock) {
        const int64_t gn = imin(kGroupBlock, G - gb);
        // Every weight row has its own scales and biases, so all NR sets are decoded before the
        // groups of this pass are walked in step.
        for (int r = 0; r < NR; ++r) decodeGroupScales(w, n0 + r, gb, gn, sBuf[r], bBuf[r]);
        for (int64_t gg = 0; gg < gn; ++gg) {
            const int64_t g = gb + gg;
            typename V::F qd[NR][P];
            for (int r = 0; r < NR; ++r)
                for (int p = 0; p < P; ++p) qd[r][p] = V::zero();
            for (int64_t c = 0; c < chunksPerGroup; ++c) {
                const int64_t e0 = g * gs + c * CH;
                if constexpr (MODE == QuantMode::affine && BITS == 1) {
                    typename V::BitWord words[NR];
                    // The chunk's bits of all rows are fetched first; each x vector is then loaded
                    // once and added under every row's mask.
                    for (int r = 0; r < NR; ++r) words[r] = V::bitWord(rows[r][e0 / 32]);
                    for (int v = 0; v < VPC; ++v) {
                        const typename V::F xv = V::load(x + e0 + v * V::N);
                        for (int r = 0; r < NR; ++r) qd[r][v % P] = V::maskedAdd(qd[r][v % P], words[r], v, xv);
                    }
                } else {
                    typename V::I words[NR];
                    for (int r = 0; r < NR; ++r) words[r] = V::template loadExact<WPC>(rows[r] + e0 * BITS / 32);
                    for (int v = 0; v < VPC; ++v) {
                        const typename V::F xv = V::load(x + e0 + v * V::N);
                        for (int r = 0; r < NR; ++r)
                            qd[r][v % P] = V::fma(chunkValues<MODE, BITS>(words[r], v), xv, qd[r][v % P]);
                    }
                }
            }
            // Closes the group for each row separately: its chains are joined, scaled with that
            // row's factor and added to that row's total.
            for (int r = 0; r < NR; ++r) {
                typename V::F t = qd[r][0];
                for (int p = 1; p < P; ++p) t = V::add(t, qd[r][p]);
                acc[r] = V::fma(V::set1(sBuf[r][gg]), t, acc[r]);
            }
        }
        if constexpr (MODE == QuantMode::affine)
            for (int r = 0; r < NR; ++r) biasAcc[r] += dot(bBuf[r], xSums + gb, gn);
    }
    // The outputs are consecutive elements of the single result row, which is why no row stride is
    // passed in.
    for (int r = 0; r < NR; ++r) y[n0 + r] = V::hsum(acc[r]) + biasAcc[r];
}

template <QuantMode MODE, int BITS>
static void qmvTFormat(const float* x, int64_t M, int64_t ldx, const float* xSums, const QMatrix& w, int64_t n0,
                       int64_t n1, float* y, int64_t ldy) {
    const int64_t G = w.groupsPerRow();
    // A single input row takes the weight rows four at a time and leaves up to three for the
    // one-row kernel: rows 0 to 9 run as 0-3, 4-7, then 8 and 9 together.
    if (M == 1) {
        int64_t n = n0;
        for (; n + 4 <= n1; n += 4) qmvTRowsOne<MODE, BITS, 4>(x, xSums, w, n, y);
        if (n < n1) qmvTRows<MODE, BITS, 1>(x, ldx, xSums, w, n, n1, y, ldy);
        return;
    }
    int64_t m = 0;
    // Several input rows go in fours over the whole range of weight rows, the remainder in one
    // narrower pass: 7 rows run as 4 and 3. The null test keeps a missing xSums null, without
    // arithmetic on it.
    for (; m + 4 <= M; m += 4)
        qmvTRows<MODE, BITS, 4>(x + m * ldx, ldx, xSums ? xSums + m * G : nullptr, w, n0, n1, y + m * ldy, ldy);
    const int64_t rest = M - m;
    const float* xs = xSums ? xSums + m * G : nullptr;
    if (rest == 3) qmvTRows<MODE, BITS, 3>(x + m * ldx, ldx, xs, w, n0, n1, y + m * ldy, ldy);
    if (rest == 2) qmvTRows<MODE, BITS, 2>(x + m * ldx, ldx, xs, w, n0, n1, y + m * ldy, ldy);
    if (rest == 1) qmvTRows<MODE, BITS, 1>(x + m * ldx, ldx, xs, w, n0, n1, y + m * ldy, ldy);
}

// Fills columns [n0, n1) of every output row and nothing else, so separate ranges of one product
// write separate elements of y.
static void qmvT(const float* x, int64_t M, int64_t ldx, const float* xSums, const QMatrix& w, int64_t n0, int64_t n1,
                 float* y, int64_t ldy) {
    // The mode comes first because the three float-coded modes fix their width; only affine goes
    // on to the switch on bits.
    switch (w.format.mode) {
        case QuantMode::mxfp4:
            return qmvTFormat<QuantMode::mxfp4, 4>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case QuantMode::nvfp4:
            return qmvTFormat<QuantMode::nvfp4, 4>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case QuantMode::mxfp8:
            return qmvTFormat<QuantMode::mxfp8, 8>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case QuantMode::affine:
            break;
    }
    switch (w.format.bits) {
        case 1:
            return qmvTFormat<QuantMode::affine, 1>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case 2:
            return qmvTFormat<QuantMode::affine, 2>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case 3:
            return qmvTFormat<QuantMode::affine, 3>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case 4:
            return qmvTFormat<QuantMode::affine, 4>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case 5:
            return qmvTFormat<QuantMode::affine, 5>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case 6:
            return qmvTFormat<QuantMode::affine, 6>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        case 8:
            return qmvTFormat<QuantMode::affine, 8>(x, M, ldx, xSums, w, n0, n1, y, ldy);
        default:
            // An affine width outside the list returns with y unchanged, so the width has to be
            // validated before the call.
            return;
    }
}

// ---- Row dequantization and the plain (non-transposed) product --------------------------------------

// Dequantizes columns [c0, c1) (chunk aligned) of row r into out[0, c1 − c0).
template <QuantMode MODE, int BITS>
static inline void dequantSpan(const QMatrix& w, int64_t r, int64_t c0, int64_t c1, float* out) {
    // Output is written a whole chunk at a time. The span's length must therefore be a multiple of
    // CH, otherwise the last chunk writes past out[c1 − c0).
    constexpr int CH = kChunk<MODE>;
    constexpr int VPC = CH / V::N;
    constexpr int WPC = CH * BITS / 32;
    const int64_t gs = w.format.groupSize, G = w.groupsPerRow();
    const uint32_t* row = w.packed + r * w.wordsPerRow();
    for (int64_t e0 = c0; e0 < c1; e0 += CH) {
        // The group is looked up again for each chunk: with groups of 64, chunks at columns 0 and
        // 32 share group 0 and column 64 starts group 1.
        const int64_t gi = r * G + e0 / gs;
        const typename V::F s = V::set1(groupScaleOf(w, gi));
        const typename V::F b = V::set1(groupBiasOf(w, gi));
        typename V::I words = V::template loadExact<WPC>(row + e0 * BITS / 32);
        for (int v = 0; v < VPC; ++v) {
            const typename V::F e = chunkValues<MODE, BITS>(words, v);
            // Affine adds the bias in the same rounding as the product; the other modes have no
            // bias and only multiply.
            if constexpr (MODE == QuantMode::affine)
                V::store(out + (e0 - c0) + v * V::N, V::fma(e, s, b));
            else
                V::store(out + (e0 - c0) + v * V::N, V::mul(e, s));
        }
    }
}

template <QuantMode MODE, int BITS>
static void dequantRowsFormat(const QMatrix& w, int64_t r0, int64_t r1, float* out, int64_t ldo) {
    // Each row is written from its first column, ldo floats after the previous one; the result
    // starts at out for row r0, not at row r0 of out.
    for (int64_t r = r0; r < r1; ++r) dequantSpan<MODE, BITS>(w, r, 0, w.cols, out + (r - r0) * ldo);
}

template <QuantMode MODE, int BITS>
static void qmvNFormat(const float* x, int64_t M, int64_t ldx, const QMatrix& w, int64_t c0, int64_t c1, float* y,
                       int64_t ldy) {
    // 256 columns are a multiple of both chunk sizes, so the spans stay chunk aligned as long as
    // c0 is, and one dequantized piece is 1 KB on the stack.
    constexpr int64_t kSpan = 256;
    float buf[kSpan];
    for (int64_t s0 = c0; s0 < c1; s0 += kSpan) {
        const int64_t s1 = imin(c1, s0 + kSpan), n = s1 - s0;
        // The products below are added onto y, so this span of every output row has to start from
        // zero.
        for (int64_t m = 0; m < M; ++m)
            for (int64_t c = 0; c < n; ++c) y[m * ldy + s0 + c] = 0.0f;
        for (int64_t k = 0; k < w.rows; ++k) {
            // Computes y[m, c] = Σ_k x[m, k] · W[k, c]: a piece of weight row k is dequantized
            // once and then added to all M output rows, each with its own factor.
            dequantSpan<MODE, BITS>(w, k, s0, s1, buf);
            for (int64_t m = 0; m < M; ++m) {
                const typename V::F xv = V::set1(x[m * ldx + k]);
                float* yr = y + m * ldy + s0;
                int64_t c = 0;
                for (; c + V::N <= n; c += V::N) V::store(yr + c, V::fma(xv, V::load(buf + c), V::load(yr + c)));
                for (; c < n; ++c) yr[c] += x[m * ldx + k] * buf[c];
            }
        }
    }
}

// A macro because a function template cannot itself be passed as an argument. It expects a matrix
// named w in the enclosing function and returns from that function; an unlisted affine width
// returns with nothing written.
#define BREVON_QUANT_DISPATCH(FN, ...)                    \
    switch (w.format.mode) {                              \
        case QuantMode::mxfp4:                            \
            return FN<QuantMode::mxfp4, 4>(__VA_ARGS__);  \
        case QuantMode::nvfp4:                            \
            return FN<QuantMode::nvfp4, 4>(__VA_ARGS__);  \
        case QuantMode::mxfp8:                            \
            return FN<QuantMode::mxfp8, 8>(__VA_ARGS__);  \
        case QuantMode::affine:                           \
            break;                                        \
    }                                                     \
    switch (w.format.bits) {                              \
        case 1:                                           \
            return FN<QuantMode::affine, 1>(__VA_ARGS__); \
        case 2:                                           \
            return FN<QuantMode::affine, 2>(__VA_ARGS__); \
        case 3:                                           \
            return FN<QuantMode::affine, 3>(__VA_ARGS__); \
        case 4:                                           \
            return FN<QuantMode::affine, 4>(__VA_ARGS__); \
        case 5:                                           \
            return FN<QuantMode::affine, 5>(__VA_ARGS__); \
        case 6:                                           \
            return FN<QuantMode::affine, 6>(__VA_ARGS__); \
        case 8:                                           \
            return FN<QuantMode::affine, 8>(__VA_ARGS__); \
        default:                                          \
            return;                                       \
    }

// Instantiates the row loop for the matrix's format; the whole width w.cols of each row is
// produced, so ldo must be at least that unless the rows are to overlap.
static void dequantRows(const QMatrix& w, int64_t r0, int64_t r1, float* out, int64_t ldo) {
    BREVON_QUANT_DISPATCH(dequantRowsFormat, w, r0, r1, out, ldo)
}

// The column range [c0, c1) is the unit of splitting here: ranges write separate columns of y, but
// each walks all w.rows weight rows.
static void qmvN(const float* x, int64_t M, int64_t ldx, const QMatrix& w, int64_t c0, int64_t c1, float* y,
                 int64_t ldy) {
    BREVON_QUANT_DISPATCH(qmvNFormat, x, M, ldx, w, c0, c1, y, ldy)
}

#undef BREVON_QUANT_DISPATCH

// ---- Dense product with float or half weights -------------------------------------------------------

template <int MB>
static void denseRows(const float* x, int64_t ldx, const void* w, Elem wType, int64_t K, int64_t n0, int64_t n1,
                      float* y, int64_t ldy) {
    // The same chains for every row count (see qmvTRows).
    constexpr int P = 2;
    // Weight rows are stored without gaps, K elements each, so row n starts at element n · K; only
    // x and y have a stride of their own.
    for (int64_t n = n0; n < n1; ++n) {
        typename V::F acc[MB][P];
        for (int m = 0; m < MB; ++m)
            for (int p = 0; p < P; ++p) acc[m][p] = V::zero();
        int64_t k = 0;
        for (; k + P * V::N <= K; k += P * V::N)
            for (int p = 0; p < P; ++p) {
                // The weight vector is widened once and multiplied with all MB inputs, so the
                // conversion of half weights is shared between the rows.
                typename V::F wv = loadAny(w, wType, n * K + k + p * V::N);
                for (int m = 0; m < MB; ++m) acc[m][p] = V::fma(wv, V::load(x + m * ldx + k + p * V::N), acc[m][p]);
            }
        // At most one more full vector fits, and it goes into chain 0. With 8 lanes and K = 2061,
        // 2048 elements take the paired loop, 8 this one and 5 the scalar tail.
        for (; k + V::N <= K; k += V::N) {
            typename V::F wv = loadAny(w, wType, n * K + k);
            for (int m = 0; m < MB; ++m) acc[m][0] = V::fma(wv, V::load(x + m * ldx + k), acc[m][0]);
        }
        for (int m = 0; m < MB; ++m) {
            typename V::F t = acc[m][0];
            for (int p = 1; p < P; ++p) t = V::add(t, acc[m][p]);
            float s = V::hsum(t);
            // k still marks where the vectors stopped, so each input row adds the same leftover
            // columns to its own sum.
            for (int64_t kk = k; kk < K; ++kk) s += scalarLoad(w, wType, n * K + kk) * x[m * ldx + kk];
            y[m * ldy + n] = s;
        }
    }
}

static void denseT(const float* x, int64_t M, int64_t ldx, const void* w, Elem wType, int64_t K, int64_t n0, int64_t n1,
                   float* y, int64_t ldy) {
    int64_t m = 0;
    // Same split as in qmvTFormat: fours, then one pass of the remaining one to three rows.
    for (; m + 4 <= M; m += 4) denseRows<4>(x + m * ldx, ldx, w, wType, K, n0, n1, y + m * ldy, ldy);
    const int64_t rest = M - m;
    if (rest == 3) denseRows<3>(x + m * ldx, ldx, w, wType, K, n0, n1, y + m * ldy, ldy);
    if (rest == 2) denseRows<2>(x + m * ldx, ldx, w, wType, K, n0, n1, y + m * ldy, ldy);
    if (rest == 1) denseRows<1>(x + m * ldx, ldx, w, wType, K, n0, n1, y + m * ldy, ldy);
}

// ---- Norms, softmax, rotary embeddings --------------------------------------------------------------

// The rms norm of a row, weight and result of one type T, read and rounded in the loop: a half row takes no
// widened copies (a decode step's bfloat16 norm of 2048 took about 3.7 us through three conversions, one of
// them the weight's), and the float32 row the same operations in the same order, so the same bits.
template <Elem T>
static void rmsNormTyped(const void* x, const void* w, float eps, void* out, int64_t n) {
    // Two passes: the first sums the squares, the second scales. No mean is subtracted. An element
    // is written only after the whole row has been read for the sum and after its own reload, so
    // out may be the same buffer as x.
    typename V::F a0 = V::zero(), a1 = V::zero();
    int64_t i = 0;
    for (; i + 2 * V::N <= n; i += 2 * V::N) {
        typename V::F u = loadAny(x, T, i), v = loadAny(x, T, i + V::N);
        a0 = V::fma(u, u, a0);
        a1 = V::fma(v, v, a1);
    }
    // After the paired loop at most one vector is left; it joins the first chain before the two
    // are added.
    for (; i + V::N <= n; i += V::N) {
        typename V::F u = loadAny(x, T, i);
        a0 = V::fma(u, u, a0);
    }
    float s = V::hsum(V::add(a0, a1));
    for (; i < n; ++i) s += scalarLoad(x, T, i) * scalarLoad(x, T, i);
    // eps is added to the mean square inside the root, so with a positive eps an all-zero row
    // gives zeros instead of 0 · infinity. For the row 3, 4 and eps = 0: 25 / 2 = 12.5, r = 0.283,
    // results 0.849 and 1.131.
    const float r = 1.0f / __builtin_sqrtf(s / static_cast<float>(n) + eps);
    const typename V::F rv = V::set1(r);
    for (i = 0; i + V::N <= n; i += V::N) {
        typename V::F v = V::mul(loadAny(x, T, i), rv);
        // A null w means no weight. For half types the product of value, r and weight is rounded
        // to T once, on store; the steps before it stay in float32.
        storeAny(out, T, i, w ? V::mul(v, loadAny(w, T, i)) : v);
    }
    for (; i < n; ++i) scalarStore(out, T, i, scalarLoad(x, T, i) * r * (w ? scalarLoad(w, T, i) : 1.0f));
}

// Float32 entry of the shared loop; x, w and out must all be float32.
static void rmsNormRow(const float* x, const float* w, float eps, float* out, int64_t n) {
    rmsNormTyped<Elem::f32>(x, w, eps, out, n);
}

// One type t covers x, w and out, so a weight of another type has to be converted before the call.
static void rmsNormRowOf(const void* x, const void* w, Elem t, float eps, void* out, int64_t n) {
    switch (t) {
        case Elem::f16:
            return rmsNormTyped<Elem::f16>(x, w, eps, out, n);
        case Elem::bf16:
            return rmsNormTyped<Elem::bf16>(x, w, eps, out, n);
        default:
            return rmsNormTyped<Elem::f32>(x, w, eps, out, n);
    }
}

// Three passes, because each needs the complete result of the one before: the mean, the variance
// around that mean, then the normalised values.
static void layerNormRow(const float* x, const float* w, const float* b, float eps, float* out, int64_t n) {
    typename V::F s = V::zero();
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) s = V::add(s, V::load(x + i));
    float sum = V::hsum(s);
    for (; i < n; ++i) sum += x[i];
    const float mean = sum / static_cast<float>(n);
    const typename V::F mv = V::set1(mean);
    typename V::F q = V::zero();
    for (i = 0; i + V::N <= n; i += V::N) {
        typename V::F d = V::sub(V::load(x + i), mv);
        q = V::fma(d, d, q);
    }
    float var = V::hsum(q);
    for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    // The variance is divided by n, not n − 1, and eps keeps a constant row, whose variance is
    // zero, from dividing by zero.
    const float r = 1.0f / __builtin_sqrtf(var / static_cast<float>(n) + eps);
    const typename V::F rv = V::set1(r);
    for (i = 0; i + V::N <= n; i += V::N) {
        typename V::F v = V::mul(V::sub(V::load(x + i), mv), rv);
        // The weight comes before the bias, so b is not scaled by w. Either pointer may be null
        // and is then skipped, here and in the tail below.
        if (w) v = V::mul(v, V::load(w + i));
        if (b) v = V::add(v, V::load(b + i));
        V::store(out + i, v);
    }
    for (; i < n; ++i) out[i] = (x[i] - mean) * r * (w ? w[i] : 1.0f) + (b ? b[i] : 0.0f);
}

static float rowMax(const float* x, int64_t n) {
    // Starting from −inf makes it the answer for an empty row and for one that is −inf throughout;
    // softmaxRow and attentionGroupTyped take that value to mean that nothing is left to weigh.
    typename V::F m = V::set1(-__builtin_inff());
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) m = V::max(m, V::load(x + i));
    float r = V::hmax(m);
    for (; i < n; ++i) r = x[i] > r ? x[i] : r;
    return r;
}

// out[i] = exp(x[i] − shift); returns the sum. −inf inputs give 0.
static float expShiftSum(const float* x, float* out, int64_t n, float shift) {
    // The callers pass a shift at least as large as every input, so the exponents are at most 0
    // and no term overflows. An element is loaded before its result is stored, so out may be x, as
    // attention uses it.
    const typename V::F sv = V::set1(shift);
    typename V::F acc = V::zero();
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) {
        typename V::F e = V::exp(V::sub(V::load(x + i), sv));
        V::store(out + i, e);
        acc = V::add(acc, e);
    }
    // The tail runs through the same vector exponential instead of a scalar one, so a value's
    // result comes from the same routine at any position in the row.
    if (i < n) {
        const int rest = static_cast<int>(n - i);
        typename V::F e = V::exp(V::sub(V::loadN(x + i, rest), sv));
        V::storeN(out + i, e, rest);
        float tail[V::N];
        V::store(tail, e);
        float t = 0.0f;
        // Only the first rest lanes belong to the row; a horizontal sum of e would count the
        // filler lanes too.
        for (int j = 0; j < rest; ++j) t += tail[j];
        return V::hsum(acc) + t;
    }
    return V::hsum(acc);
}

// Works in place. Attention uses it for scaled queries, for rescaling running sums and for the
// final division.
static void scaleRow(float* x, int64_t n, float s) {
    const typename V::F sv = V::set1(s);
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) V::store(x + i, V::mul(V::load(x + i), sv));
    for (; i < n; ++i) x[i] *= s;
}

static void softmaxRow(const float* x, float* out, int64_t n) {
    // Subtracting the maximum makes the largest term exp(0) = 1, so large inputs cannot overflow
    // and the sum does not underflow to zero.
    const float mx = rowMax(x, n);
    // With every input at −inf the shifted value would be −inf + inf, a NaN, so such a row is
    // defined as all zeros.
    if (mx == -__builtin_inff()) {
        for (int64_t i = 0; i < n; ++i) out[i] = 0.0f;
        return;
    }
    const float sum = expShiftSum(x, out, n, mx);
    scaleRow(out, n, 1.0f / sum);
}

// x / (1 + exp(−x)): exp saturates, so large negative x give (−)0 and large positive x give x.
static inline typename V::F siluVector(typename V::F v) {
    // One expression for all silu kernels, so siluRow and siluMultiplyRow start from the same
    // values.
    return V::div(v, V::add(V::set1(1.0f), V::exp(V::sub(V::zero(), v))));
}

static void siluRow(const float* x, float* out, int64_t n) {
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) V::store(out + i, siluVector(V::load(x + i)));
    // The last elements use partial loads and stores with the same formula, which avoids a scalar
    // version that might round differently.
    if (i < n) {
        const int rest = static_cast<int>(n - i);
        V::storeN(out + i, siluVector(V::loadN(x + i, rest)), rest);
    }
}

// silu(g) · u in one pass, each value rounded where the silu and product ops apart round it: the silu
// through type t, the product on store.
static void siluMultiplyRow(const void* g, const void* u, Elem t, void* out, int64_t n) {
    // Brings the silu to the precision it would have if it had been stored as type t and read
    // back. Without this step the product would use extra bits and differ from running the two
    // operations apart.
    const auto rounded = [t](typename V::F s) {
        if (t == Elem::bf16) return V::roundBf16(s);
        if (t == Elem::f16) return V::roundF16(s);
        return s;
    };
    int64_t i = 0;
    // Four vectors a step: one silu is a long chain of dependent operations, and four side by side keep the
    // vector units busy (6144 bfloat16 values: 15 -> 9 us).
    for (; i + 4 * V::N <= n; i += 4 * V::N) {
        typename V::F s[4];
        // All four silus are finished before the products are formed, which leaves the four chains
        // independent of one another.
        for (int k = 0; k < 4; ++k) s[k] = siluVector(loadAny(g, t, i + k * V::N));
        for (int k = 0; k < 4; ++k) storeAny(out, t, i + k * V::N, V::mul(rounded(s[k]), loadAny(u, t, i + k * V::N)));
    }
    for (; i + V::N <= n; i += V::N)
        storeAny(out, t, i, V::mul(rounded(siluVector(loadAny(g, t, i))), loadAny(u, t, i)));
    if (i == n) return;
    const int rest = static_cast<int>(n - i);
    // The leftover inputs are widened into a zeroed buffer first, since their type is known only
    // at run time, and the vector silu is then applied to the partial vector.
    float gf[V::N] = {}, s[V::N];
    for (int k = 0; k < rest; ++k) gf[k] = scalarLoad(g, t, i + k);
    V::storeN(s, siluVector(V::loadN(gf, rest)), rest);
    for (int k = 0; k < rest; ++k) {
        uint16_t h;
        // Storing to a half and reading it back is the scalar form of rounded(). Float32 skips it,
        // as h has room for two bytes only.
        if (t != Elem::f32) scalarStore(&h, t, 0, s[k]), s[k] = scalarLoad(&h, t, 0);
        scalarStore(out, t, i + k, s[k] * scalarLoad(u, t, i + k));
    }
}

static void ropeRow(const float* x, float* out, const float* cs, int64_t dims, int64_t D, bool traditional) {
    // cs holds dims / 2 cosines followed by as many sines; entry i is the angle of pair i. Each
    // pair becomes (x1·cos − x2·sin, x1·sin + x2·cos).
    const int64_t half = dims / 2;
    const float* cosv = cs;
    const float* sinv = cs + half;
    // The flag decides which elements form a pair. With dims = 8, pair 1 is elements 2 and 3 here,
    // and elements 1 and 5 in the other layout.
    if (traditional) {
        for (int64_t i = 0; i < half; ++i) {
            const float x1 = x[2 * i], x2 = x[2 * i + 1];
            out[2 * i] = x1 * cosv[i] - x2 * sinv[i];
            out[2 * i + 1] = x1 * sinv[i] + x2 * cosv[i];
        }
    } else {
        int64_t i = 0;
        for (; i + V::N <= half; i += V::N) {
            // Both halves are loaded before either is stored, so the rotation also works when out
            // is x.
            typename V::F x1 = V::load(x + i), x2 = V::load(x + half + i);
            typename V::F c = V::load(cosv + i), s = V::load(sinv + i);
            V::store(out + i, V::sub(V::mul(x1, c), V::mul(x2, s)));
            V::store(out + half + i, V::fma(x1, s, V::mul(x2, c)));
        }
        for (; i < half; ++i) {
            const float x1 = x[i], x2 = x[half + i];
            out[i] = x1 * cosv[i] - x2 * sinv[i];
            out[half + i] = x1 * sinv[i] + x2 * cosv[i];
        }
    }
    // Only the first dims elements are rotated; the rest of the row is copied unchanged.
    for (int64_t i = dims; i < D; ++i) out[i] = x[i];
}

// ---- Attention --------------------------------------------------------------------------------------

static float dot(const float* a, const float* b, int64_t n) {
    // Four separate chains let multiply-adds overlap instead of each waiting for the one before
    // it.
    typename V::F a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
    int64_t i = 0;
    for (; i + 4 * V::N <= n; i += 4 * V::N) {
        a0 = V::fma(V::load(a + i), V::load(b + i), a0);
        a1 = V::fma(V::load(a + i + V::N), V::load(b + i + V::N), a1);
        a2 = V::fma(V::load(a + i + 2 * V::N), V::load(b + i + 2 * V::N), a2);
        a3 = V::fma(V::load(a + i + 3 * V::N), V::load(b + i + 3 * V::N), a3);
    }
    // The chains are folded to two, then one, as less remains. With 8 lanes and n = 60: 32
    // elements in fours, 16 in pairs, 8 in one vector and 4 by the scalar loop.
    a0 = V::add(a0, a2);
    a1 = V::add(a1, a3);
    for (; i + 2 * V::N <= n; i += 2 * V::N) {
        a0 = V::fma(V::load(a + i), V::load(b + i), a0);
        a1 = V::fma(V::load(a + i + V::N), V::load(b + i + V::N), a1);
    }
    for (; i + V::N <= n; i += V::N) a0 = V::fma(V::load(a + i), V::load(b + i), a0);
    float s = V::hsum(V::add(a0, a1));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Like loadAny, but with the type fixed at compile time, so the attention loops hold no switch
// even where inlining would not remove it.
template <Elem T>
static inline typename V::F loadTyped(const void* p, int64_t i) {
    if constexpr (T == Elem::f16)
        return V::loadF16(static_cast<const uint16_t*>(p) + i);
    else if constexpr (T == Elem::bf16)
        return V::loadBf16(static_cast<const uint16_t*>(p) + i);
    else
        return V::load(static_cast<const float*>(p) + i);
}

template <Elem T>
static float dotTyped(const float* a, const void* b, int64_t n) {
    // Dot product of a float32 query with a key in its stored type, widened as it is read. This is
    // the route for key and value types or sizes that the decode and tile paths do not take.
    typename V::F a0 = V::zero(), a1 = V::zero();
    int64_t i = 0;
    for (; i + 2 * V::N <= n; i += 2 * V::N) {
        a0 = V::fma(V::load(a + i), loadTyped<T>(b, i), a0);
        a1 = V::fma(V::load(a + i + V::N), loadTyped<T>(b, i + V::N), a1);
    }
    for (; i + V::N <= n; i += V::N) a0 = V::fma(V::load(a + i), loadTyped<T>(b, i), a0);
    float s = V::hsum(V::add(a0, a1));
    for (; i < n; ++i) s += a[i] * scalarLoad(b, T, i);
    return s;
}

template <Elem T>
static void axpyTyped(float a, const void* x, float* y, int64_t n) {
    // y += a · x with y in float32 and x in its stored type; it is the value-side partner of
    // dotTyped.
    const typename V::F av = V::set1(a);
    int64_t i = 0;
    for (; i + V::N <= n; i += V::N) V::store(y + i, V::fma(av, loadTyped<T>(x, i), V::load(y + i)));
    for (; i < n; ++i) y[i] += a * scalarLoad(x, T, i);
}

#include "tensor/kernels/internal/attention_tiles.h"

// Decode attention over bfloat16 keys and values (float32 ones are read as they are), a few query rows per key
// head: each key and value is widened once for all rows (V::widenBf16), and four dot products are summed
// together. Queries against bfloat16 keys and the output accumulators of bfloat16 values are held in the widened
// order: within every 2·N values, position p holds element widenedElement(p).
static inline int64_t widenedElement(int64_t p) {
    // h is the half of the 2·N block and q the place within it. With N = 8 the positions hold
    // elements 0-3, 8-11, 4-7, 12-15: position 4 gives 8 and position 8 gives 4. With 16 lanes the
    // mapping is no longer its own inverse, so both directions are needed below.
    const int64_t h = p / V::N, q = p % V::N;
    return 8 * (q / 4) + 4 * h + q % 4;
}

// How many key or value rows ahead of its reads decode attention fetches (8 KB of 128-wide bfloat16 rows). Each
// load feeds a chain of widening and multiply-adds, so the core's window holds few loads in flight, and eight
// threads read a layer's keys and values at 576 positions at 20-27 GB/s; fetched this far ahead, at 23-37 GB/s.
static constexpr int64_t kDecodeAhead = 32;

// s[r·ld + j] = q_r · k_j for the R rows of q (D each, widened order) and keys j < nk (rows kRowBytes apart);
// rows below `readable` exist and may be fetched ahead. The value rows of the same keys (v, vBytes of each,
// vRowBytes apart) are fetched at the same pace: the values' pass then finds them in the cache instead of
// starting a stream of its own (one thread, 576 positions: 7.4 GB/s where a plain read gets 10).
// Float32 keys (an adapter's key projection) are read as they are, against queries in natural order.
template <Elem KT>
static inline void decodeKey(const char* row, int64_t d, typename V::F& lo, typename V::F& hi) {
    // Reads 2·N key elements from element d. The order differs by type: natural for float32,
    // widened for bfloat16, and the query in decodeScores must have been arranged to match.
    if constexpr (KT == Elem::f32) {
        const float* k = reinterpret_cast<const float*>(row) + d;
        lo = V::load(k), hi = V::load(k + V::N);
    } else {
        V::widenBf16(reinterpret_cast<const uint16_t*>(row) + d, lo, hi);
    }
}

template <int R, Elem KT>
static void decodeScores(const float* q, int64_t D, const char* k, int64_t kRowBytes, int64_t nk, int64_t readable,
                         float* s, int64_t ld, const char* v, int64_t vRowBytes, int64_t vBytes) {
    // Rows times keys is always four: one row takes four keys per pass, two rows take two, four
    // rows take one. With a low and a high half each, that is eight accumulators whatever R is.
    constexpr int KP = 4 / R;  // keys per pass: four dot products in all
    constexpr int64_t kItem = KT == Elem::f32 ? 4 : 2;
    int64_t j = 0;
    for (; j + KP <= nk; j += KP) {
        // Keys are read once, so they come in past the outer caches; the values stay there for their own pass.
        for (int p = 0; p < KP && j + p + kDecodeAhead < readable; ++p)
            for (int64_t l = 0; l < D * kItem; l += 64)
                __builtin_prefetch(k + (j + p + kDecodeAhead) * kRowBytes + l, 0, 0);
        for (int p = 0; p < KP; ++p)
            for (int64_t l = 0; l < vBytes; l += 64) __builtin_prefetch(v + (j + p) * vRowBytes + l);
        typename V::F lo[4], hi[4];
        for (int a = 0; a < 4; ++a) lo[a] = hi[a] = V::zero();
        // Steps by full pairs of vectors with no tail, so D must be a multiple of 2·N;
        // attentionGroupTyped checks this before choosing this path.
        for (int64_t d = 0; d < D; d += 2 * V::N)
            for (int p = 0; p < KP; ++p) {
                typename V::F kl, kh;
                decodeKey<KT>(k + (j + p) * kRowBytes, d, kl, kh);
                for (int r = 0; r < R; ++r) {
                    // The slot p · R + r belongs to key p and row r. The permuted order does not
                    // matter to a dot product as long as key and query share it.
                    lo[p * R + r] = V::fma(kl, V::load(q + r * D + d), lo[p * R + r]);
                    hi[p * R + r] = V::fma(kh, V::load(q + r * D + d + V::N), hi[p * R + r]);
                }
            }
        for (int a = 0; a < 4; ++a) lo[a] = V::add(lo[a], hi[a]);
        float sums[4];
        // Sums all four accumulators to scalars together, in slot order, which replaces four
        // separate horizontal sums.
        V::sums4(lo, sums);
        for (int p = 0; p < KP; ++p)
            for (int r = 0; r < R; ++r) s[r * ld + j + p] = sums[p * R + r];
    }
    // Keys left over when nk is not a multiple of KP: with one row and nk = 10, eight go through
    // the passes above and two come here.
    for (; j < nk; ++j)
        for (int r = 0; r < R; ++r) {
            typename V::F acc = V::zero();
            for (int64_t d = 0; d < D; d += 2 * V::N) {
                typename V::F kl, kh;
                decodeKey<KT>(k + j * kRowBytes, d, kl, kh);
                acc = V::fma(kl, V::load(q + r * D + d), V::fma(kh, V::load(q + r * D + d + V::N), acc));
            }
            s[r * ld + j] = V::hsum(acc);
        }
}

// acc_r += Σ_j w[r·ld + j] · v_j for the R rows (Dv each) and values j < nk (fetched by decodeScores):
// bfloat16 values in widened order, float32 ones (an adapted value projection's) in their own.
template <int R, Elem VT>
static void decodeValues(const float* w, int64_t ld, const char* v, int64_t vRowBytes, int64_t nk, int64_t Dv,
                         float* acc) {
    constexpr int C = 4 / R;  // chunks of 2·N per pass: eight accumulators in all
    // The columns form the outer loop and the values the inner one, so the accumulators stay in
    // registers over all nk values and touch memory once before and once after. Dv must be a
    // multiple of the step, as there is no tail.
    for (int64_t d = 0; d < Dv; d += C * 2 * V::N) {
        typename V::F a[2 * C * R];
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < 2 * C; ++c) a[r * 2 * C + c] = V::load(acc + r * Dv + d + c * V::N);
        for (int64_t j = 0; j < nk; ++j) {
            typename V::F vl[C], vh[C];
            if constexpr (VT == Elem::f32) {
                const float* vr = reinterpret_cast<const float*>(v + j * vRowBytes) + d;
                for (int c = 0; c < C; ++c)
                    vl[c] = V::load(vr + c * 2 * V::N), vh[c] = V::load(vr + c * 2 * V::N + V::N);
            } else {
                const uint16_t* vr = reinterpret_cast<const uint16_t*>(v + j * vRowBytes) + d;
                for (int c = 0; c < C; ++c) V::widenBf16(vr + c * 2 * V::N, vl[c], vh[c]);
            }
            for (int r = 0; r < R; ++r) {
                // Every value is applied, with no test for zero. Positions that must not count
                // therefore need a weight of exactly 0 from the caller, not a stale score.
                const typename V::F wr = V::set1(w[r * ld + j]);
                for (int c = 0; c < C; ++c) {
                    a[r * 2 * C + 2 * c] = V::fma(wr, vl[c], a[r * 2 * C + 2 * c]);
                    a[r * 2 * C + 2 * c + 1] = V::fma(wr, vh[c], a[r * 2 * C + 2 * c + 1]);
                }
            }
        }
        // The sums go back in the order they were loaded, so for bfloat16 values acc stays in
        // widened order until attentionGroupTyped converts it at the end.
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < 2 * C; ++c) V::store(acc + r * Dv + d + c * V::N, a[r * 2 * C + c]);
    }
}

// fn.template operator()<R>() for the decode row counts R = 1, 2 and 4.
template <class Fn>
static void withDecodeRows(int64_t R, Fn&& fn) {
    // Turns the run-time row count into a template argument. Any count other than 1 or 2 runs as
    // 4, so the caller has to rule out the rest first.
    if (R == 1)
        fn.template operator()<1>();
    else if (R == 2)
        fn.template operator()<2>();
    else
        fn.template operator()<4>();
}

// Rows of n values (a multiple of 2·N) between natural and widened order.
static void toWidened(const float* in, float* out, int64_t n) {
    // Gathers from natural into widened order. in and out must be different buffers, since a
    // permuted copy in place would overwrite elements still to be read.
    for (int64_t c = 0; c < n; c += 2 * V::N)
        for (int64_t p = 0; p < 2 * V::N; ++p) out[c + p] = in[c + widenedElement(p)];
}
// Inverse of toWidened: the same index is used on the destination side, so each element returns to
// its place. The buffers must differ here too.
static void fromWidened(const float* in, float* out, int64_t n) {
    for (int64_t c = 0; c < n; c += 2 * V::N)
        for (int64_t p = 0; p < 2 * V::N; ++p) out[c + widenedElement(p)] = in[c + p];
}

// Online softmax over key blocks: each query row keeps its running max m, denominator l and the
// unnormalised output; a sink starts a row at m = sink, l = 1. With few query rows (decode) keys and
// values are read in their own type; with many (prefill), each block is widened to float32 once and
// shared, and the scores and weighted values of all rows go through register tiles.
template <Elem KT, Elem VT>
static void attentionGroupTyped(const AttentionArgs& a, int64_t b, int64_t hkv, int64_t i0, int64_t i1,
                                float* scratch) {
    // All query heads that share key head hkv are handled together, each with query rows [i0, i1).
    // Row r stands for head r / rows and query r % rows: with rep = 2 and rows = 3, r = 4 is the
    // second head and query i0 + 1.
    const int64_t rep = a.Hq / a.Hkv, rows = i1 - i0, R = rep * rows;
    const int64_t D = a.D, Dv = a.Dv, KB = kAttentionKeyBlock;
    // From 8 rows on, each widened key and value is reused often enough to take the tile path;
    // smaller groups read the stored type directly.
    const bool widen = R >= 8;
    // The caller's scratch is cut into consecutive pieces, so it must hold R·(D + KB + Dv + 2) +
    // KB·(2·D + Dv) floats. A change to one size moves every piece after it.
    float* qf = scratch;
    float* sc = qf + R * D;
    float* kb = sc + R * KB;
    float* vb = kb + KB * D;
    float* acc = vb + KB * Dv;
    float* mrow = acc + R * Dv;
    float* lrow = mrow + R;
    float* kT = lrow + R;  // the widened key block transposed, D rows of KB
    const float ninf = -__builtin_inff();

    // Decode over bfloat16 or float32 keys and values: the widened path (decodeScores, decodeValues), for 1, 2 or 4
    // rows.
    const int64_t rowPass = (R == 1 || R == 2 || R == 4) ? 4 / R : 0;
    // The divisibility tests stand in for the tails that decodeScores and decodeValues lack. If
    // any fails, the rows fall back to dotTyped and axpyTyped.
    const bool decode = !widen && rowPass > 0 && (KT == Elem::bf16 || KT == Elem::f32) &&
                        (VT == Elem::bf16 || VT == Elem::f32) && D % (2 * V::N) == 0 && Dv % (rowPass * 2 * V::N) == 0;
    for (int64_t r = 0; r < R; ++r) {
        const int64_t h = hkv * rep + r / rows, i = i0 + r % rows;
        convertRow(static_cast<const char*>(a.q) + (b * a.qStride[0] + h * a.qStride[1] + i * a.qStride[2]) *
                                                       static_cast<int64_t>(elemSize(a.qType)),
                   a.qType, qf + r * D, Elem::f32, D);
        // Scaling the query once scales all its scores, so no factor is needed per key.
        scaleRow(qf + r * D, D, a.scale);
        // Bfloat16 keys come out of the widening permuted, so the query is permuted once instead
        // of every key being put back in order. Float32 keys stay in natural order and skip this.
        if (decode && KT == Elem::bf16) {
            // The key block's buffer is free on this path.
            toWidened(qf + r * D, kb, D);
            for (int64_t d = 0; d < D; ++d) qf[r * D + d] = kb[d];
        }
        for (int64_t d = 0; d < Dv; ++d) acc[r * Dv + d] = 0.0f;
        // m = −inf with l = 0 means that nothing has been seen yet. A sink acts as an extra key
        // with score sinks[h] and a zero value: it counts in the denominator but adds nothing to
        // acc.
        mrow[r] = a.sinks ? a.sinks[h] : ninf;
        lrow[r] = a.sinks ? 1.0f : 0.0f;
    }

    int64_t jEnd = a.S;
    // Keys past the last query's view are never read. Query i sees keys up to i + S − L: with S =
    // 10, L = 4 and i1 = 2, the last query is 1 and the scan ends after key 7.
    if (a.maskKind == MaskKind::causal) jEnd = imin(a.S, (i1 - 1) + a.S - a.L + 1);
    const char* kBase =
        static_cast<const char*>(a.k) + (b * a.kStride[0] + hkv * a.kStride[1]) * static_cast<int64_t>(elemSize(KT));
    const char* vBase =
        static_cast<const char*>(a.v) + (b * a.vStride[0] + hkv * a.vStride[1]) * static_cast<int64_t>(elemSize(VT));
    // Strides count elements, while the pointers here step in bytes because the type varies; each
    // is multiplied by its own element size.
    const int64_t kRowBytes = a.kStride[2] * static_cast<int64_t>(elemSize(KT));
    const int64_t vRowBytes = a.vStride[2] * static_cast<int64_t>(elemSize(VT));
    for (int64_t j0 = 0; j0 < jEnd; j0 += KB) {
        const int64_t nk = imin(KB, jEnd - j0);
        if (widen) {
            for (int64_t j = 0; j < nk; ++j) {
                convertRow(kBase + (j0 + j) * kRowBytes, KT, kb + j * D, Elem::f32, D);
                convertRow(vBase + (j0 + j) * vRowBytes, VT, vb + j * Dv, Elem::f32, Dv);
            }
            // Rounds the block up to whole pairs of vectors, at most KB: 20 keys with 8 lanes
            // become 32. The extra columns are zeroed so that they do not hold keys of an earlier
            // block.
            const int64_t padded = imin(KB, (nk + 2 * V::N - 1) / (2 * V::N) * (2 * V::N));
            for (int64_t d = 0; d < D; ++d) {
                for (int64_t j = 0; j < nk; ++j) kT[d * KB + j] = kb[j * D + d];
                for (int64_t j = nk; j < padded; ++j) kT[d * KB + j] = 0.0f;
            }
            scoreTile(qf, R, D, kT, KB, nk, sc, KB);
        } else if (decode) {
            // decode is a run-time flag, so this compile-time test is what keeps decodeKey from
            // being built for f16 keys, which it would widen as bfloat16.
            if constexpr (KT == Elem::bf16 || KT == Elem::f32)
                withDecodeRows(R, [&]<int RR>() {
                    // jEnd − j0 goes in as the readable count, so keys of the following blocks may
                    // be prefetched, but none beyond the last one in use.
                    decodeScores<RR, KT>(qf, D, kBase + j0 * kRowBytes, kRowBytes, nk, jEnd - j0, sc, KB,
                                         vBase + j0 * vRowBytes, vRowBytes, Dv * static_cast<int64_t>(elemSize(VT)));
                });
        }
        // For each row the order is fixed: mask the scores, take their maximum, rescale the
        // running sums to it, then turn the scores into weights. The values are added last, after
        // all rows for the shared paths.
        for (int64_t r = 0; r < R; ++r) {
            const int64_t h = hkv * rep + r / rows, i = i0 + r % rows;
            float* s = sc + r * KB;
            const float* qr = qf + r * D;
            int64_t visibleEnd = nk;
            // The causal limit within this block, clamped to 0..nk: with S = 10, L = 4, query 0
            // and j0 = 0 it is 7, so keys 0 to 6 count.
            if (a.maskKind == MaskKind::causal) visibleEnd = imax(0, imin(nk, i + a.S - a.L + 1 - j0));
            if (visibleEnd == 0) {
                if (widen || decode)
                    for (int64_t j = 0; j < nk; ++j) s[j] = 0.0f;  // no weight in the block's values
                continue;
            }
            // On the fallback path the scores are computed here, for visible keys only; the other
            // two paths have already filled the row above.
            if (!widen && !decode)
                for (int64_t j = 0; j < visibleEnd; ++j) s[j] = dotTyped<KT>(qr, kBase + (j0 + j) * kRowBytes, D);
            if (a.maskKind == MaskKind::boolean || a.maskKind == MaskKind::additive) {
                const int64_t base = b * a.maskStride[0] + h * a.maskStride[1] + i * a.maskStride[2];
                // A zero byte in a boolean mask hides the key by setting its score to −inf, which
                // the exponential turns into weight 0. An additive mask is read as float32 and
                // added to the score.
                if (a.maskKind == MaskKind::boolean) {
                    const uint8_t* mk = static_cast<const uint8_t*>(a.mask) + base;
                    for (int64_t j = 0; j < nk; ++j)
                        if (!mk[(j0 + j) * a.maskStride[3]]) s[j] = ninf;
                } else {
                    const float* mk = static_cast<const float*>(a.mask) + base;
                    for (int64_t j = 0; j < nk; ++j) s[j] += mk[(j0 + j) * a.maskStride[3]];
                }
            }
            const float bm = rowMax(s, visibleEnd);
            // Everything in the block is masked for this row. Its m, l and acc stay as they are,
            // and the zero weights keep the shared value pass from adding raw −inf scores; going
            // on could also subtract −inf from −inf.
            if (bm == ninf) {
                if (widen || decode)
                    for (int64_t j = 0; j < nk; ++j) s[j] = 0.0f;
                continue;
            }
            const float mNew = bm > mrow[r] ? bm : mrow[r];
            if (mrow[r] != mNew) {
                // Old terms were taken relative to the old maximum, so they shrink by exp(old −
                // new): from 1 to 3 the factor is e^−2, about 0.135. A first block has nothing to
                // carry over, so its factor is 0.
                const float corr = mrow[r] == ninf ? 0.0f : __builtin_expf(mrow[r] - mNew);
                lrow[r] *= corr;
                scaleRow(acc + r * Dv, Dv, corr);
                mrow[r] = mNew;
            }
            // The scores are replaced in place by their weights exp(s − m), and their sum joins
            // the denominator under the same maximum as acc.
            lrow[r] += expShiftSum(s, s, visibleEnd, mNew);
            float* ar = acc + r * Dv;
            if (widen || decode) {
                // The shared value passes run over all nk keys, so the hidden ones need an
                // explicit zero weight in place of their computed scores.
                for (int64_t j = visibleEnd; j < nk; ++j) s[j] = 0.0f;
            } else {
                for (int64_t j = 0; j < visibleEnd; ++j)
                    if (s[j] != 0.0f) axpyTyped<VT>(s[j], vBase + (j0 + j) * vRowBytes, ar, Dv);
            }
        }
        if (widen) {
            // One call adds the block's values for all rows. It has to come after the row loop,
            // which has by then rescaled each acc and replaced the scores with weights.
            valueTile(sc, R, KB, vb, nk, Dv, acc);
        } else if (decode) {
            withDecodeRows(
                R, [&]<int RR>() { decodeValues<RR, VT>(sc, KB, vBase + j0 * vRowBytes, vRowBytes, nk, Dv, acc); });
        }
    }

    for (int64_t r = 0; r < R; ++r) {
        const int64_t h = hkv * rep + r / rows, i = i0 + r % rows;
        float* ar = acc + r * Dv;
        // The accumulator is still in widened order; vb is unused on the decode path and serves as
        // the second buffer the permutation needs.
        if (decode && VT == Elem::bf16) {
            fromWidened(ar, vb, Dv);
            for (int64_t d = 0; d < Dv; ++d) ar[d] = vb[d];
        }
        // Divides by the denominator that was left out so far. It is 0 only when there is no sink
        // and no visible key has contributed, and the row is then defined as zeros.
        if (lrow[r] > 0.0f)
            scaleRow(ar, Dv, 1.0f / lrow[r]);
        else
            for (int64_t d = 0; d < Dv; ++d) ar[d] = 0.0f;
        // The output is dense in the order batch, query head, query row, Dv values, and is rounded
        // to outType here for the first time.
        convertRow(
            ar, Elem::f32,
            static_cast<char*>(a.out) + ((b * a.Hq + h) * a.L + i) * Dv * static_cast<int64_t>(elemSize(a.outType)),
            a.outType, Dv);
    }
}

template <Elem KT>
static void attentionGroupK(const AttentionArgs& a, int64_t b, int64_t hkv, int64_t i0, int64_t i1, float* scratch) {
    // Inner half of the type dispatch: the key type is fixed and the value type is chosen
    // separately, so the two may differ.
    switch (a.vType) {
        case Elem::f16:
            return attentionGroupTyped<KT, Elem::f16>(a, b, hkv, i0, i1, scratch);
        case Elem::bf16:
            return attentionGroupTyped<KT, Elem::bf16>(a, b, hkv, i0, i1, scratch);
        default:
            return attentionGroupTyped<KT, Elem::f32>(a, b, hkv, i0, i1, scratch);
    }
}

static void attentionGroup(const AttentionArgs& a, int64_t b, int64_t hkv, int64_t i0, int64_t i1, float* scratch) {
    // Entry point kept in the table. Keys and values that are neither f16 nor bf16 are taken as
    // float32; the query and output types are handled by convertRow instead of a template.
    switch (a.kType) {
        case Elem::f16:
            return attentionGroupK<Elem::f16>(a, b, hkv, i0, i1, scratch);
        case Elem::bf16:
            return attentionGroupK<Elem::bf16>(a, b, hkv, i0, i1, scratch);
        default:
            return attentionGroupK<Elem::f32>(a, b, hkv, i0, i1, scratch);
    }
}

// ---- Depthwise convolution --------------------------------------------------------------------------

static void conv1dDepthwise(const Conv1dArgs& a, const float* wt, int64_t n, int64_t t0, int64_t t1) {
    // Input and output keep the channels innermost, and n selects the batch item. Each channel is
    // filtered on its own: wt holds K taps with C weights each, and no channel reads another's
    // data.
    const int64_t C = a.Cin, Lout = a.outLength();
    for (int64_t t = t0; t < t1; ++t) {
        float* o = a.out + (n * Lout + t) * C;
        int64_t c = 0;
        // The channels are the outer loop and the taps the inner one, so an output vector is built
        // up in one register and stored once.
        for (; c < C; c += V::N) {
            const int rest = static_cast<int>(imin(V::N, C - c));
            typename V::F acc = V::zero();
            for (int64_t j = 0; j < a.K; ++j) {
                // Tap j reads input p; positions outside the row count as zeros and are skipped.
                // With stride 1, dilation 2 and padding 4, output 1 reads p = −3, −1, 1: the first
                // two are skipped.
                const int64_t p = t * a.stride + j * a.dilation - a.padding;
                if (p < 0 || p >= a.L) continue;
                const float* xr = a.x + (n * a.L + p) * C + c;
                const float* wr = wt + j * C + c;
                // The last channels use partial loads, so nothing past the end of a C-wide step is
                // read; the matching partial store below protects the next output step.
                if (rest == V::N)
                    acc = V::fma(V::load(wr), V::load(xr), acc);
                else
                    acc = V::fma(V::loadN(wr, rest), V::loadN(xr, rest), acc);
            }
            if (rest == V::N)
                V::store(o + c, acc);
            else
                V::storeN(o + c, acc, rest);
        }
    }
}

// Each row in two passes over Dk: decay and the dot with k, then the update and the dot with q.
static void gatedDeltaRows(float* s, int64_t rows, int64_t Dk, const float* k, const float* q, const float* v, float g,
                           float beta, float* y) {
    // For each row: S = g·S, delta = (v − S·k)·beta, S = S + delta·k, y = S·q. The state s is
    // changed in place. With S = (1, 2), g = 0.5, k = (1, 0), v = 2, beta = 1 and q = (1, 1):
    // decayed (0.5, 1), delta 1.5, new S (2, 1), y = 3.
    const typename V::F gv = V::set1(g);
    for (int64_t r = 0; r < rows; ++r) {
        float* row = s + r * Dk;
        typename V::F acc = V::zero();
        int64_t d = 0;
        for (; d + V::N <= Dk; d += V::N) {
            const typename V::F sv = V::mul(V::load(row + d), gv);
            // The decayed row is written back because the second pass reads it again; the dot with
            // k already uses the decayed values.
            V::store(row + d, sv);
            acc = V::fma(sv, V::load(k + d), acc);
        }
        if (d < Dk) {
            const int rest = static_cast<int>(Dk - d);
            const typename V::F sv = V::mul(V::loadN(row + d, rest), gv);
            V::storeN(row + d, sv, rest);
            acc = V::fma(sv, V::loadN(k + d, rest), acc);
        }
        // delta depends on the dot over the full row, so no element can be updated before the
        // first pass has ended.
        const typename V::F delta = V::set1((v[r] - V::hsum(acc)) * beta);
        typename V::F out = V::zero();
        for (d = 0; d + V::N <= Dk; d += V::N) {
            const typename V::F sv = V::fma(V::load(k + d), delta, V::load(row + d));
            V::store(row + d, sv);
            // The dot with q takes the updated values, so y reflects the state after this step,
            // not before it.
            out = V::fma(sv, V::load(q + d), out);
        }
        if (d < Dk) {
            const int rest = static_cast<int>(Dk - d);
            const typename V::F sv = V::fma(V::loadN(k + d, rest), delta, V::loadN(row + d, rest));
            V::storeN(row + d, sv, rest);
            out = V::fma(sv, V::loadN(q + d, rest), out);
        }
        y[r] = V::hsum(out);
    }
}

// ---- Ternary product --------------------------------------------------------------------------------

// MB input rows against one packed row: per V::N columns the bytes are widened once into integer lanes,
// each bit pair becomes the weight code − 1, and the four weights feed every row's four accumulators.
template <int MB>
static void ternaryRow(const float* x, int64_t ldx, const uint8_t* w, int64_t K, int64_t Q, int64_t r, float scale,
                       float* y, int64_t ldy) {
    // One packed byte at (r, c) holds the weights of four output rows at column c: bit pair j
    // belongs to output r + j · Q. Byte 0x92 has the pairs 2, 0, 1, 2 from the low end, giving
    // weights +1, −1, 0, +1.
    typename V::F acc[MB][4];
    for (int m = 0; m < MB; ++m)
        for (int j = 0; j < 4; ++j) acc[m][j] = V::zero();
    const typename V::F one = V::set1(1.0f);
    const typename V::I three = V::set1i(3);
    const uint8_t* row = w + r * K;
    int64_t c = 0;
    for (; c + V::N <= K; c += V::N) {
        const typename V::I bytes = V::loadBytes(row + c);
        typename V::F wj[4];
        wj[0] = V::sub(V::cvt(V::and_(bytes, three)), one);
        wj[1] = V::sub(V::cvt(V::and_(V::template srli<2>(bytes), three)), one);
        wj[2] = V::sub(V::cvt(V::and_(V::template srli<4>(bytes), three)), one);
        // The top pair needs no mask: the byte sits in the low 8 bits of its lane, so a shift by 6
        // leaves just two bits.
        wj[3] = V::sub(V::cvt(V::template srli<6>(bytes)), one);
        for (int m = 0; m < MB; ++m) {
            const typename V::F xv = V::load(x + m * ldx + c);
            for (int j = 0; j < 4; ++j) acc[m][j] = V::fma(xv, wj[j], acc[m][j]);
        }
    }
    // The four accumulators go to outputs that lie Q apart. The scalar tail decodes the same bit
    // pairs with the same minus one, and scale is applied once to the finished sum.
    for (int m = 0; m < MB; ++m) {
        for (int j = 0; j < 4; ++j) {
            float s = V::hsum(acc[m][j]);
            for (int64_t cc = c; cc < K; ++cc)
                s += x[m * ldx + cc] * (static_cast<float>((row[cc] >> (2 * j)) & 3u) - 1.0f);
            y[m * ldy + r + j * Q] = s * scale;
        }
    }
}

static void ternaryRows(const float* x, int64_t M, int64_t ldx, const uint8_t* w, int64_t K, int64_t Q, int64_t r0,
                        int64_t r1, float scale, float* y, int64_t ldy) {
    // r counts packed rows, and each fills four outputs per input row, so the range [r0, r1)
    // writes four separate stretches of y, one in each block of Q.
    for (int64_t r = r0; r < r1; ++r) {
        int64_t m = 0;
        for (; m + 4 <= M; m += 4) ternaryRow<4>(x + m * ldx, ldx, w, K, Q, r, scale, y + m * ldy, ldy);
        const int64_t rest = M - m;
        if (rest == 3) ternaryRow<3>(x + m * ldx, ldx, w, K, Q, r, scale, y + m * ldy, ldy);
        if (rest == 2) ternaryRow<2>(x + m * ldx, ldx, w, K, Q, r, scale, y + m * ldy, ldy);
        if (rest == 1) ternaryRow<1>(x + m * ldx, ldx, w, K, Q, r, scale, y + m * ldy, ldy);
    }
}

// The entries are matched to KernelTable by position. Keep them in its member order: softmaxRow
// and siluRow, for example, have the same signature, so swapping them would still compile.
static const KernelTable kTable{convertRow,     arithmeticRow,   qmvT,           qmvN,        dequantRows,     denseT,
                                rmsNormRow,     layerNormRow,    softmaxRow,     siluRow,     siluMultiplyRow, ropeRow,
                                attentionGroup, conv1dDepthwise, gatedDeltaRows, ternaryRows, rmsNormRowOf};
