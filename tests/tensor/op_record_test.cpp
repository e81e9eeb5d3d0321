/*
 * Checks what an installed recorder sees of tensor operations: their order, inputs, outputs and
 * integer arguments. ScopedOpRecorder routes reports to a Tape for one block, and the test reads
 * the stored records after that block has ended.
 */
#include "tensor/op_record.h"

#include <gtest/gtest.h>

#include "tensor/ops.h"

namespace tensor {
namespace {

struct Tape : OpRecorder {
    std::vector<OpRecord> records;
    void record(OpRecord r) override { records.push_back(std::move(r)); }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& r : records) n.emplace_back(r.op);
        return n;
    }
};

TEST(OpRecordTest, PrimitivesReportOnceWithTheirArgumentsAndCompositesAsTheirParts) {
    Array x = Array({1.0f, -2.0f, 3.0f, 4.0f}, {2, 2}, bfloat16);
    Array w = ones({2, 3});
    Tape tape;
    Array y;
    {
        ScopedOpRecorder on(tape);
        Array h = x * 2.0;                              // multiply (its internal cast is not reported)
        Array p = matmul(h, w);                         // matmul
        Array c = clip(p, Array(-1.0f), std::nullopt);  // composite: maximum
        y = sum(c, -1, true);                           // sum with axes and keepdims
        Array z = stopGradient(y);
        // The result must be a new array object, not y handed back.
        EXPECT_FALSE(z.impl() == y.impl());
    }
    EXPECT_EQ(tape.names(), (std::vector<std::string>{"multiply", "matmul", "maximum", "sum", "stopGradient"}));
    ASSERT_EQ(tape.records[0].inputs.size(), 2u);
    EXPECT_TRUE(tape.records[0].inputs[0].impl() == x.impl());
    // The output of one record is the very input of the next, so a tape can be linked up by impl
    // identity.
    EXPECT_TRUE(tape.records[1].inputs[0].impl() == tape.records[0].output.impl());
    EXPECT_TRUE(tape.records[3].output.impl() == y.impl());
    // The axis is recorded as passed, -1 and not 1, followed by keepdims as 1.
    EXPECT_EQ(tape.records[3].ints, (std::vector<int64_t>{-1, 1}));
    // Nothing is reported once the recorder is gone.
    (void)(x + x);
    EXPECT_EQ(tape.records.size(), 5u);
}

}  // namespace
}  // namespace tensor
