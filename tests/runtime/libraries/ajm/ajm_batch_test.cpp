// Contexts, instances and batches: the error codes, malformed batches and their error record,
// jobs for missing and null instances, the builders' output read back with a reader of the
// test's own, and the fatal stop for codecs that are not decoded.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ajm_test_util.h"

namespace {

using namespace AjmTest;

// Appends at the current end in host byte order. The resize may move the storage, so the tests
// remember offsets such as batch.size() and take addresses only once the batch is complete.
void PutWord(std::vector<u8>& batch, u64 word) {
    const std::size_t at = batch.size();
    batch.resize(at + 8);
    std::memcpy(batch.data() + at, &word, 8);
}

// Copies the bytes rather than dereferencing a u64 pointer, so the position needs no particular
// alignment.
u64 WordAt(const u8* p) {
    u64 word;
    std::memcpy(&word, p, 8);
    return word;
}

/// Chunk header: type, the value of bits 6-31, the size of bits 32-63.
constexpr u64 Chunk(u32 type, u64 value, u64 size) {
    // Nothing is masked: a value above 26 bits would run into the size, and a type above 63 into
    // the value. Chunk(0, 0x4005, 56) gives 0x4005 << 6 = 0x100140 in the low half and 56 = 0x38
    // in the high half, so 0x3800100140.
    return type | value << 6 | size << 32;
}

/// A job for `instance` with `body` words.
void PutJob(std::vector<u8>& batch, u32 instance, const std::vector<u64>& body) {
    // The size counts the body alone, without this 8-byte header: three words give 24, an empty
    // body gives 0.
    PutWord(batch, Chunk(0, instance, body.size() * 8));
    for (const u64 word : body) {
        PutWord(batch, word);
    }
}

class AjmBatch : public AjmContextTest {};

TEST_F(AjmBatch, EmptyBatchAndSizeNotAMultipleOfEight) {
    u32 id = 0;
    ASSERT_EQ(sceAjmBatchStartBuffer(context, nullptr, 0, 0, nullptr, &id), 0);
    EXPECT_EQ(id, 1u); // every earlier batch was waited for
    // Cancelling a finished batch succeeds and leaves its id valid. It is the wait that retires
    // the id, so the second wait and the later cancel are both refused.
    EXPECT_EQ(sceAjmBatchCancel(context, id), 0);
    EXPECT_EQ(sceAjmBatchWait(context, id, 0, nullptr), 0);
    EXPECT_EQ(sceAjmBatchWait(context, id, 0, nullptr), kErrorInvalidBatch);
    EXPECT_EQ(sceAjmBatchCancel(context, id), kErrorInvalidBatch);
    EXPECT_EQ(sceAjmBatchWait(context, 0, 0, nullptr), kErrorInvalidBatch);
    EXPECT_EQ(sceAjmBatchWait(context, 257, 0, nullptr), kErrorInvalidBatch);

    std::array<u8, 16> batch{};
    AjmBatchError error{};
    // A marker value: the check after the call can only find 1 if the record was left untouched.
    error.error_code = 1;
    EXPECT_EQ(sceAjmBatchStartBuffer(context, batch.data(), 12, 0, &error, &id),
              kErrorMalformedBatch);
    EXPECT_EQ(error.error_code, 1); // no error record for the size
    // Size 0 was accepted above, which leaves the unknown context 9 as the reason for the refusal.
    EXPECT_EQ(sceAjmBatchStartBuffer(9, batch.data(), 0, 0, nullptr, &id), kErrorInvalidContext);
}

TEST_F(AjmBatch, MalformedJobsStopTheBatchAtTheirChunk) {
    // A live instance, so the failures below come from the shape of the job and not from a missing
    // target.
    const u32 instance = Create(AjmCodec::Mp3, CreateFlags(0));
    std::array<u8, 16> buffer{};
    const u64 pointer = reinterpret_cast<u64>(buffer.data());
    const u64 flags = Chunk(4, 0, 0);

    // Each buffer takes two words, a header and an address. Inputs (type 1) stand before the flags
    // chunk and outputs (type 17) after it, the same order the run job builder writes, so only the
    // count is wrong in these two bodies.
    std::vector<u64> seventeen_inputs;
    for (int i = 0; i < 17; ++i) {
        seventeen_inputs.push_back(Chunk(1, 0, 4));
        seventeen_inputs.push_back(pointer);
    }
    seventeen_inputs.push_back(flags);
    std::vector<u64> seventeen_outputs{flags};
    for (int i = 0; i < 17; ++i) {
        seventeen_outputs.push_back(Chunk(17, 0, 4));
        seventeen_outputs.push_back(pointer);
    }
    const struct {
        const char* what;
        std::vector<u64> body;
    } cases[] = {
        {"17 inputs", seventeen_inputs},
        {"17 outputs", seventeen_outputs},
        {"no flags chunk", {Chunk(1, 0, 4), pointer}},
        {"empty body", {}},
        {"unknown chunk type", {flags, Chunk(5, 0, 0)}},
        {"buffer chunk cut by the body's end", {flags, Chunk(1, 0, 4)}},
    };
    for (const auto& c : cases) {
        // A good job first: it runs, and the bad one is found at its own offset.
        std::array<u8, 8> sideband;
        // The null instance job clears its sideband, so the array turning from 0xAB to zeros
        // proves that the job ran before the batch was refused.
        sideband.fill(0xAB);
        std::vector<u8> batch;
        PutJob(batch, kNullInstance,
               {flags, Chunk(18, 0, 8), reinterpret_cast<u64>(sideband.data())});
        // The good job is one header and three body words, so the bad one starts at 8 + 24 = 32.
        const std::size_t offset = batch.size();
        PutJob(batch, instance, c.body);
        // With a job behind it, the cut buffer chunk is followed by a readable word, this job's
        // header. The parser has to stop at the end of the body instead of taking that word for
        // the missing address.
        PutJob(batch, kNullInstance, {flags});

        AjmBatchError error{};
        // Shows that the record's reserved field is written as 0 too, not left as the caller had
        // it.
        error.reserved = 99;
        EXPECT_EQ(Run(batch, &error), kErrorMalformedBatch) << c.what;
        EXPECT_EQ(error.error_code, kErrorMalformedBatch) << c.what;
        EXPECT_EQ(error.chunk_address, reinterpret_cast<u64>(batch.data() + offset)) << c.what;
        EXPECT_EQ(error.chunk_offset, offset) << c.what;
        EXPECT_EQ(error.reserved, 0u);
        // The extra parentheses keep the comma in the array type from splitting the macro's
        // arguments.
        EXPECT_EQ(sideband, (std::array<u8, 8>{})) << c.what << ": the first job ran";
    }

    // Top-level trouble: an unknown chunk type and a job running past the batch end.
    for (const u64 header : {Chunk(5, 0, 0), Chunk(0, instance, 64)}) {
        // The batch is 16 bytes long. The second header claims a 64-byte body where only 8 bytes
        // follow; in both cases the offending chunk is the first, hence offset 0.
        std::vector<u8> batch;
        PutWord(batch, header);
        PutWord(batch, flags);
        AjmBatchError error{};
        EXPECT_EQ(Run(batch, &error), kErrorMalformedBatch);
        EXPECT_EQ(error.chunk_offset, 0u);
    }
}

TEST_F(AjmBatch, InlineBuffersAreSkipped) {
    std::vector<u8> batch(64);
    const char text[] = "eleven char";
    const void* data = nullptr;
    // The 11 bytes are rounded up to 16, so the chunk ends at 8 + 16 = 24 and its header carries
    // the padded size. The returned data pointer refers to the copy inside the batch, just behind
    // the header.
    u8* end = sceAjmBatchJobInlineBuffer(batch.data(), text, 11, &data);
    EXPECT_EQ(data, batch.data() + 8);
    EXPECT_EQ(end, batch.data() + 24);
    EXPECT_EQ(WordAt(batch.data()), Chunk(7, 0, 16));
    EXPECT_EQ(std::memcmp(data, text, 11), 0);
    EXPECT_EQ(Run(batch.data(), end), 0);
}

TEST_F(AjmBatch, MissingAndNullInstances) {
    const u32 instance = Create(AjmCodec::Mp3, CreateFlags(0));
    // The id is kept after the destroy so that the batch below can address an instance that no
    // longer exists.
    ASSERT_EQ(sceAjmInstanceDestroy(context, instance), 0);
    EXPECT_EQ(sceAjmInstanceDestroy(context, instance), kErrorInvalidInstance);
    EXPECT_EQ(sceAjmInstanceDestroy(context, 0), kErrorInvalidInstance);

    // The 0xEE fill separates the three outcomes: a result written, a sideband left alone, a
    // sideband zeroed.
    std::array<u8, 8> eight;
    eight.fill(0xEE);
    std::array<u8, 4> four;
    four.fill(0xEE);
    std::array<u8, 24> null_sideband;
    null_sideband.fill(0xEE);
    std::array<u8, 8> control{};
    std::vector<u8> batch(512);
    u8* end = sceAjmBatchJobControlBufferRa(batch.data(), instance, 0, control.data(), 8,
                                            eight.data(), 8, nullptr);
    end =
        sceAjmBatchJobControlBufferRa(end, instance, 0, control.data(), 8, four.data(), 4, nullptr);
    end = sceAjmBatchJobControlBufferRa(end, kNullInstance, 0, control.data(), 8,
                                        null_sideband.data(), 24, nullptr);
    // A missing instance does not fail the batch. It is reported in the job's own sideband, and
    // only where a whole result fits: 8 bytes receive it, 4 bytes stay as they were.
    ASSERT_EQ(Run(batch.data(), end), 0);
    EXPECT_EQ(static_cast<u32>(ResultOf(eight.data()).result), 0x80000004u);
    EXPECT_EQ(ResultOf(eight.data()).internal, 0);
    EXPECT_EQ(four, (std::array<u8, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(null_sideband, (std::array<u8, 24>{}));
}

// The builders only write words into the caller's buffer and return the new end, so no context is
// needed and the instance ids can be made up.
TEST(AjmBuilders, OutputReadsBackAsTheirArguments) {
    std::array<u8, 4> a{}, b{}, c{}, d{};
    const auto ptr = [](const void* p) { return reinterpret_cast<u64>(p); };
    std::vector<u8> batch(512);

    // Control job: return address, control input, control flags (masked), sideband.
    u8* end = sceAjmBatchJobControlBufferRa(batch.data(), 0x4005, 0xFFFFFFFFFFFFFFFF, a.data(), 100,
                                            b.data(), 200, c.data());
    // The returned end decides how many words are compared, so an extra or missing chunk fails as
    // well. Here the body is 2 + 2 + 1 + 2 = 7 words, the 56 bytes in the job header.
    std::vector<u64> words((end - batch.data()) / 8);
    std::memcpy(words.data(), batch.data(), words.size() * 8);
    // All 64 flag bits were passed in, so this is the mask of those that survive. The upper half,
    // 0x6000, goes to bits 6-31 of the chunk and the lower half, 0xE7FF, to bits 32-63.
    const u64 control_flags = 0x60000000E7FF;
    EXPECT_EQ(words, (std::vector<u64>{Chunk(0, 0x4005, 56), Chunk(6, 0, 0), ptr(c.data()),
                                       Chunk(2, 0, 100), ptr(a.data()),
                                       3 | (control_flags >> 32) << 6 | control_flags << 32,
                                       Chunk(18, 0, 200), ptr(b.data())}));

    // The null instance keeps other flag bits.
    end = sceAjmBatchJobControlBufferRa(batch.data(), kNullInstance, 0xFFFFFFFFFFFFFFFF, a.data(),
                                        1, b.data(), 2, nullptr);
    // Without a return address its two-word chunk is left out: 5 words make 40 bytes, and the
    // flags word moves to 8 + 16 = 24.
    EXPECT_EQ(WordAt(batch.data()), Chunk(0, kNullInstance, 40));
    EXPECT_EQ(WordAt(batch.data() + 24), 3 | u64{0xC0018007} << 32);

    // Run job without a return address.
    end = sceAjmBatchJobRunBufferRa(batch.data(), 0x17, 0xFFFFFFFFFFFFFFFF, a.data(), 10, b.data(),
                                    20, c.data(), 30, nullptr);
    words.assign((end - batch.data()) / 8, 0);
    std::memcpy(words.data(), batch.data(), words.size() * 8);
    // Split like the control flags: 0xE000 lands in bits 6-31 and 0x1FFF in bits 32-63.
    const u64 run_flags = 0xE00000001FFF;
    EXPECT_EQ(words,
              (std::vector<u64>{Chunk(0, 0x17, 56), Chunk(1, 0, 10), ptr(a.data()),
                                4 | (run_flags >> 32) << 6 | run_flags << 32, Chunk(17, 0, 20),
                                ptr(b.data()), Chunk(18, 0, 30), ptr(c.data())}));

    // Split job: one chunk per descriptor, sizes cut to 32 bits.
    const AjmBufferDescriptor inputs[] = {{ptr(a.data()), 0x100000005}, {ptr(b.data()), 6}};
    const AjmBufferDescriptor outputs[] = {
        {ptr(c.data()), 7}, {ptr(d.data()), 8}, {ptr(a.data()), 9}};
    // The body is 2 words of return address, 4 of inputs, 1 of flags, 6 of outputs and 2 of
    // sideband: 15 words, 120 bytes. The first input's size 0x100000005 comes out as 5.
    end = sceAjmBatchJobRunSplitBufferRa(batch.data(), 0xFFFFF, 1ull << 12, inputs, 2, outputs, 3,
                                         d.data(), 16, b.data());
    words.assign((end - batch.data()) / 8, 0);
    std::memcpy(words.data(), batch.data(), words.size() * 8);
    EXPECT_EQ(words, (std::vector<u64>{Chunk(0, 0xFFFFF, 120), Chunk(6, 0, 0), ptr(b.data()),
                                       Chunk(1, 0, 5), ptr(a.data()), Chunk(1, 0, 6), ptr(b.data()),
                                       4 | u64{1 << 12} << 32, Chunk(17, 0, 7), ptr(c.data()),
                                       Chunk(17, 0, 8), ptr(d.data()), Chunk(17, 0, 9),
                                       ptr(a.data()), Chunk(18, 0, 16), ptr(d.data())}));
}

TEST(AjmErrors, StrErrorNames) {
    const struct {
        u32 code;
        const char* name;
    } cases[] = {
        {0, "SCE_OK"},
        {0x80930002, "SCE_AJM_ERROR_INVALID_CONTEXT"},
        {0x80930003, "SCE_AJM_ERROR_INVALID_INSTANCE"},
        {0x80930004, "SCE_AJM_ERROR_INVALID_BATCH"},
        {0x80930005, "SCE_AJM_ERROR_INVALID_PARAMETER"},
        {0x80930006, "SCE_AJM_ERROR_UNKNOWN"},
        {0x80930007, "SCE_AJM_ERROR_OUT_OF_RESOURCES"},
        {0x80930009, "SCE_AJM_ERROR_CODEC_ALREADY_REGISTERED"},
        {0x8093000A, "SCE_AJM_ERROR_CODEC_NOT_REGISTERED"},
        {0x8093000B, "SCE_AJM_ERROR_WRONG_REVISION_FLAG"},
        {0x80930011, "SCE_AJM_ERROR_MALFORMED_BATCH"},
        {0x80930017, "SCE_AJM_ERROR_CANCELLED"},
        {1, "SCE_AJM_ERROR_UNKNOWN"},
    };
    // A code outside the list, such as 1, shares the name of 0x80930006 instead of yielding null.
    for (const auto& c : cases) {
        EXPECT_STREQ(sceAjmStrError(static_cast<s32>(c.code)), c.name);
    }
}

TEST(AjmErrors, ContextsModulesAndInstances) {
    u32 ids[8];
    EXPECT_EQ(sceAjmInitialize(1, &ids[0]), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmInitialize(0, nullptr), kErrorInvalidParameter);
    // All eight contexts must be free here, so a test that leaves one open would make this loop
    // fail.
    for (u32& id : ids) {
        ASSERT_EQ(sceAjmInitialize(0, &id), 0);
    }
    u32 ninth = 0;
    EXPECT_EQ(sceAjmInitialize(0, &ninth), kErrorOutOfResources);
    const u32 c = ids[0];
    EXPECT_EQ(sceAjmModuleRegister(c, 24, 0), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmModuleRegister(c, 0, 1), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmModuleRegister(99, 0, 0), kErrorInvalidContext);
    EXPECT_EQ(sceAjmModuleRegister(c, 0, 0), 0);
    EXPECT_EQ(sceAjmModuleRegister(c, 0, 0), kErrorCodecAlreadyRegistered);
    EXPECT_EQ(sceAjmModuleUnregister(c, 1), kErrorCodecNotRegistered);
    EXPECT_EQ(sceAjmModuleUnregister(c, 24), kErrorInvalidParameter);

    u32 instance = 0;
    // Flags 0x80 are refused for their revision two lines below, yet the null output pointer is
    // reported first. Likewise codec 24 is reported as out of range, not as unregistered.
    EXPECT_EQ(sceAjmInstanceCreate(c, 0, 0x80, nullptr), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmInstanceCreate(c, 24, 1, &instance), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmInstanceCreate(c, 0, 0x80, &instance), kErrorWrongRevisionFlag);
    EXPECT_EQ(sceAjmInstanceCreate(c, 1, 1, &instance), kErrorCodecNotRegistered);
    // The flags are 0x181: the low bits still hold the accepted revision 1, so it is the 3 from
    // bit 7 up that is refused.
    EXPECT_EQ(sceAjmInstanceCreate(c, 0, 1 | 3 << 7, &instance), kErrorInvalidParameter);
    EXPECT_EQ(sceAjmInstanceCreate(99, 0, 1, &instance), kErrorInvalidContext);
    ASSERT_EQ(sceAjmInstanceCreate(c, 0, CreateFlags(2), &instance), 0);
    EXPECT_EQ(instance, 1u); // slot 1, codec 0
    u32 second = 0;
    ASSERT_EQ(sceAjmInstanceCreate(c, 0, CreateFlags(0), &second), 0);
    EXPECT_EQ(second, 2u);
    // The codec sits above bit 13 of an instance id and the slot below it: 1 << 14 | 5 is codec 1,
    // slot 5. The call takes no context and the instance need not exist.
    EXPECT_EQ(sceAjmInstanceCodecType(1u << 14 | 5), 1u);
    EXPECT_EQ(sceAjmMemoryRegister(c, nullptr, 0), 0);
    EXPECT_EQ(sceAjmMemoryRegister(99, nullptr, 0), kErrorInvalidContext);
    // Succeeds although both instances of this codec are still alive; they are not destroyed
    // before the contexts are finalized either.
    EXPECT_EQ(sceAjmModuleUnregister(c, 0), 0);

    for (const u32 id : ids) {
        EXPECT_EQ(sceAjmFinalize(id), 0);
    }
    EXPECT_EQ(sceAjmFinalize(c), kErrorInvalidContext);
}

TEST(AjmErrorsDeathTest, OtherCodecsStopTheProcess) {
    u32 context = 0;
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    u32 instance = 0;
    // Codec 2 is not registered, yet the process stops instead of returning the error codec 1 got
    // above. The stop happens in a child process, so the context in this one is still open and has
    // to be finalized.
    EXPECT_EXIT(sceAjmInstanceCreate(context, 2, 1, &instance), testing::ExitedWithCode(21),
                "STOP: Ajm codec 2 \\(2=AAC\\) is not implemented\n");
    EXPECT_EQ(sceAjmFinalize(context), 0);
}

} // namespace
