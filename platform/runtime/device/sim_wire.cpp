// Encoding and decoding of the messages between the host and the device process (sim_wire.h).
#include "device/sim_wire.h"

#include <algorithm>
#include <cstring>

#include "launch/sim_code_site.h"

namespace qel_sim {
namespace wire {
namespace {

// Turns each message into one frame, a header with the type and the payload's byte count followed
// by the payload, and turns received bytes back into checked structures. Encoders append fields
// through Writer; decoders read them in the same order through Reader, whose failure flag sticks,
// so one check at the end covers the whole message. FrameReader collects a frame as it arrives:
// the caller asks Space and Wanted, reads, then reports with Took, or with Waited when only time
// has passed. DecodeHeader refuses a bad type or length before any payload is taken. The
// last-words functions at the end use a separate record in a plain block of memory, not a frame.
class Writer {
public:
    explicit Writer(Type type)
    {
        // The header's place is taken first, so that fields can simply be appended behind it. Its
        // length is not known until Finish writes it.
        bytes_.assign(kHeaderBytes, '\0');
        Put32(0, type);
    }
    void U8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void Bool(bool v) { U8(v ? 1 : 0); }
    void U32(uint32_t v) { Append(v, 4); }
    void I32(int32_t v) { Append(static_cast<uint32_t>(v), 4); }
    void U64(uint64_t v) { Append(v, 8); }
    // The bit pattern is sent, not a printed form, so the value arrives exactly as it was,
    // infinities and NaN included.
    void F64(double v)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof(bits));
        U64(bits);
    }
    void Text(const std::string& text)
    {
        // Texts are messages and names: one longer than the limit is cut, not refused.
        size_t n = text.size() < kMaxTextBytes ? text.size() : kMaxTextBytes;
        U32(static_cast<uint32_t>(n));
        bytes_.append(text, 0, n);
    }
    // The length counts the payload without the header. The buffer is moved out, so a Writer gives
    // one frame and is not used afterwards.
    std::string Finish()
    {
        Put32(4, static_cast<uint32_t>(bytes_.size() - kHeaderBytes));
        return std::move(bytes_);
    }

private:
    // Lowest byte first, whatever the machine's own order: 0x01020304 with n = 4 becomes 04 03 02
    // 01. Reader::Get puts it together the same way.
    void Append(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i) {
            bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
        }
    }
    void Put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
        }
    }
    std::string bytes_;
};

// Reads fields from bytes it does not own, which must outlive it. A read past the end clears ok_
// and sets left_ to 0, so later reads return zeros or empty texts instead of touching memory, and
// a decoder can read on and ask Done once.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    // The size is checked before any byte is touched; a field cut short gives 0, not the part that
    // is there. Bytes 04 03 02 01 with n = 4 give 0x01020304.
    uint64_t Get(int n)
    {
        if (left_ < static_cast<size_t>(n)) {
            ok_ = false;
            left_ = 0;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v |= static_cast<uint64_t>(p_[i]) << (8 * i);
        }
        p_ += n;
        left_ -= static_cast<size_t>(n);
        return v;
    }
    uint8_t U8() { return static_cast<uint8_t>(Get(1)); }
    bool Bool()
    {
        uint8_t v = U8();
        // Only 0 and 1 are accepted, so each flag has one encoding. A 2 fails the message but
        // leaves the position intact.
        ok_ = ok_ && v <= 1;
        return v == 1;
    }
    uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    uint64_t U64() { return Get(8); }
    double F64()
    {
        const uint64_t bits = U64();
        double v = 0;
        std::memcpy(&v, &bits, sizeof(v));
        return v;
    }
    std::string Text()
    {
        uint32_t n = U32();
        // The length comes from the message, so it is held against the limit and the bytes left
        // before a string of that size is made.
        if (n > kMaxTextBytes || n > left_) {
            ok_ = false;
            left_ = 0;
            return std::string();
        }
        std::string text(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        left_ -= n;
        return text;
    }
    // A count of items of at least minBytes each, at most limit: also bounded by what is left, so a
    // claimed count never reserves more than the message could hold.
    uint32_t Count(uint32_t limit, size_t minBytes)
    {
        uint32_t n = U32();
        // The product is taken in 64 bits, so a large count cannot wrap to a small one. With 100
        // bytes left and minBytes 8, a count of 12 passes (96) and 13 fails (104).
        if (n > limit || static_cast<uint64_t>(n) * minBytes > left_) {
            ok_ = false;
            left_ = 0;
            return 0;
        }
        return n;
    }
    void Fail() { ok_ = false; }
    bool Ok() const { return ok_; }
    // Bytes left over also make a message invalid: a sender whose layout has an extra field is
    // refused, not half understood.
    bool Done() const { return ok_ && left_ == 0; }

private:
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

// The order here must match GetAllocation, and a field added to both must also be added to
// kAllocationBytes, which bounds the allocation count and the size of a launch frame.
void PutAllocation(Writer& w, const Allocation& a)
{
    w.Bool(a.device);
    w.U32(a.serial);
    w.U64(a.base);
    w.U64(a.size);
    w.U64(a.guardBytes);
    w.U64(a.frontBytes);
    w.Bool(a.paddingGuarded);
    w.Bool(a.unfilled);
    // The address travels as a number; the memory behind it is not part of the message.
    w.U64(reinterpret_cast<uintptr_t>(a.mapping));
    w.U64(a.mappingBytes);
    w.Bool(a.described);
    w.U32(a.role);
    w.U32(a.roleIndex);
    w.U32(a.paramIndex);
    w.U64(a.declaredBytes);
}
// Four flags, four 32-bit and seven 64-bit fields: 4 + 16 + 56 = 76 bytes.
constexpr size_t kAllocationBytes = 4 * 1 + 4 * 4 + 8 * 7;  // what PutAllocation writes

Allocation GetAllocation(Reader& r)
{
    Allocation a;
    a.device = r.Bool();
    a.serial = r.U32();
    a.base = static_cast<uintptr_t>(r.U64());
    a.size = r.U64();
    a.guardBytes = r.U64();
    a.frontBytes = r.U64();
    a.paddingGuarded = r.Bool();
    a.unfilled = r.Bool();
    a.mapping = reinterpret_cast<void*>(static_cast<uintptr_t>(r.U64()));
    a.mappingBytes = static_cast<size_t>(r.U64());
    a.described = r.Bool();
    a.role = r.U32();
    a.roleIndex = r.U32();
    a.paramIndex = r.U32();
    a.declaredBytes = r.U64();
    // The device trusts these to describe memory it may read (guards): they must be consistent.
    uintptr_t start = reinterpret_cast<uintptr_t>(a.mapping);
    // The order of the tests keeps the unsigned arithmetic from wrapping: base is at or after
    // start before they are subtracted, size + guardBytes is shown not to overflow before it is
    // formed, and the offset is within the mapping before it is taken off. With start 0x1000,
    // mappingBytes 0x3000 and base 0x2000, up to 0x1000 bytes may lie in front, and size and guard
    // together may take 0x2000.
    bool fits = a.base >= start && a.frontBytes <= a.base - start && a.size <= UINT64_MAX - a.guardBytes &&
                a.base - start <= a.mappingBytes && a.size + a.guardBytes <= a.mappingBytes - (a.base - start) &&
                a.role <= 2 && a.declaredBytes <= a.size;
    if (!fits) {
        // The allocation is still returned, but the failure stays in the reader: the caller's loop
        // stops and Done is false.
        r.Fail();
    }
    return a;
}

}  // namespace

namespace {

// Sizes of what the encoders write, for the bounds of each type.
constexpr uint64_t kTextMin = 4;
// The sum is made in 64 bits, as are the other bounds here, so that a product of limits cannot
// wrap before it is compared with the frame limit.
constexpr uint64_t kTextMax = 4 + uint64_t{kMaxTextBytes};
// status, why, value, flag, data
constexpr uint64_t kReplyMin = 4 + kTextMin + 4 + 1 + kTextMin;
constexpr uint64_t kReplyMax = 4 + kTextMax + 4 + 1 + kTextMax;
// An output type: output, type, rtol, atol, hasUlp, ulp, fromSignature.
constexpr uint64_t kOutputTypeBytes = 4 + 4 + 8 + 8 + 1 + 8 + 1;
// ... checkBounds and the counts of readOnlyParams and outputTypes.
constexpr uint64_t kLaunchFixed = 8 + 4 + 4 + 8 + 1 + 4 + 8 + 1 + 4 + 5 + 8 + 4 + 1 + 4 + 4;  // fields and counts
// The fixed fields take 68 bytes and the two empty texts 8, so the smallest launch payload is 76
// bytes. A field added to the launch encoder must be added to kLaunchFixed too, or DecodeHeader
// may refuse a full-sized request.
constexpr uint64_t kLaunchMin = kLaunchFixed + 2 * kTextMin;
constexpr uint64_t kLaunchMax = kLaunchFixed + 2 * kTextMax + 8 * uint64_t{kMaxSlots} + 4 * uint64_t{kMaxBlocks} +
                                kAllocationBytes * uint64_t{kMaxAllocations} + 4 * uint64_t{kMaxSlots} +
                                kOutputTypeBytes * uint64_t{kMaxOutputTypes};
// status, why, blocksLeftRunning, epochNs, the counts of spans and findings.
constexpr uint64_t kLaunchReplyMin = 4 + kTextMin + 1 + 8 + 4 + 4;
// Without this, Bound would quietly cut the maximum to the frame limit, and a large but valid
// launch would be refused when it is received.
static_assert(kLaunchMax <= kMaxPayloadBytes, "a launch request fits a frame");

// Brings a 64-bit bound into the header's 32-bit length; capping it first means the cast loses
// nothing.
uint32_t Bound(uint64_t bytes)
{
    return static_cast<uint32_t>(bytes < kMaxPayloadBytes ? bytes : kMaxPayloadBytes);
}

}  // namespace

// Lets DecodeHeader refuse a frame too short for its type before waiting for its payload. A load
// is two 64-bit fields and a flag, 17 bytes; an unload is one and a flag, 9; a lookup is at least
// 8 + 4 = 12.
uint32_t MinPayloadBytes(uint32_t type)
{
    switch (type) {
        case kReady:
        case kReply: return Bound(kReplyMin);
        case kLoad: return 17;
        case kUnload: return 9;
        case kFind: return Bound(8 + kTextMin);
        case kLaunch: return Bound(kLaunchMin);
        case kCancel: return 0;
        case kLaunchReply: return Bound(kLaunchReplyMin);
        default: return 0;
    }
}

// Where this equals the minimum (load, unload, cancel) the length must match exactly. For the
// others it limits how much a header can make FrameReader collect.
uint32_t MaxPayloadBytes(uint32_t type)
{
    switch (type) {
        case kReady:
        case kReply: return Bound(kReplyMax);
        case kLoad: return 17;
        case kUnload: return 9;
        case kFind: return Bound(8 + kTextMax);
        case kLaunch: return Bound(kLaunchMax);
        case kCancel: return 0;
        case kLaunchReply: return kMaxPayloadBytes;  // spans of a long profile: only the frame limit
        default: return 0;
    }
}

// These names go into error texts; an unknown type keeps its number, as in "type 42".
std::string TypeName(uint32_t type)
{
    switch (type) {
        case kReady: return "ready";
        case kLoad: return "load";
        case kUnload: return "unload";
        case kFind: return "lookup";
        case kLaunch: return "launch";
        case kCancel: return "cancel";
        case kReply: return "reply";
        case kLaunchReply: return "launch reply";
        default: return "type " + std::to_string(type);
    }
}

// bytes must hold a whole header. *header is filled in even when the result is false, and *why,
// which may be null, is set to "" on success.
bool DecodeHeader(const uint8_t* bytes, Header* header, std::string* why)
{
    Reader r(bytes, kHeaderBytes);
    header->type = r.U32();
    header->length = r.U32();
    std::string wrong;
    // The type is tested first, since the bounds below mean nothing for an unknown one. The range
    // test relies on the types being numbered without gaps from kReady to kLaunchReply.
    if (header->type < kReady || header->type > kLaunchReply) {
        wrong = "a frame of unknown type " + std::to_string(header->type);
    } else if (header->length > MaxPayloadBytes(header->type)) {
        wrong = "a " + TypeName(header->type) + " frame announcing " + std::to_string(header->length) +
                " bytes, more than such a message holds (at most " + std::to_string(MaxPayloadBytes(header->type)) +
                ")";
    } else if (header->length < MinPayloadBytes(header->type)) {
        wrong = "a " + TypeName(header->type) + " frame announcing " + std::to_string(header->length) +
                " bytes, fewer than such a message holds (at least " +
                std::to_string(MinPayloadBytes(header->type)) + ")";
    }
    if (why != nullptr) {
        *why = wrong;
    }
    return wrong.empty();
}

// The result is a set of type bits for FrameReader's expected. A cancel has no answer of its own,
// hence 0, with which a FrameReader treats any byte as an error.
uint32_t AnswerTo(Type request)
{
    return request == kLaunch ? Only(kLaunchReply) : request == kCancel ? 0u : Only(kReply);
}

// deadlineNs is a point in time, completeNs a span counted from the frame's first byte. The reader
// never looks at a clock: Took and Waited are given the time, which must be on the same clock as
// deadlineNs.
FrameReader::FrameReader(uint32_t expected, uint64_t deadlineNs, uint64_t completeNs)
    : expected_(expected), deadlineNs_(deadlineNs), completeNs_(completeNs)
{
}

// Where the next bytes go. The caller writes at most Wanted() bytes there and then calls Took; the
// pointer holds only until the next call, which may resize the payload.
uint8_t* FrameReader::Space()
{
    if (got_ < kHeaderBytes) {
        return head_ + got_;
    }
    // The payload grows as it arrives: a header that announces much and sends little costs little.
    const size_t have = got_ - kHeaderBytes;
    // After a short read of 100 bytes, the next call grows the payload to 100 bytes plus the next
    // step, not to the announced length. It never grows past that length, because Wanted stops
    // there.
    if (payload_.size() < have + Wanted()) {
        payload_.resize(have + Wanted());
    }
    return reinterpret_cast<uint8_t*>(&payload_[0]) + have;
}

// Stops at the end of the header first, so payload bytes never land in head_ and the header is
// checked before more is read. Then it gives steps of at most 1 MiB: a payload of 2.5 MiB is asked
// for as 1, 1 and 0.5 MiB when each read is filled. 0 means the frame is done or has failed.
size_t FrameReader::Wanted() const
{
    constexpr size_t kStep = size_t{1} << 20;
    if (state_ != kReading) {
        return 0;
    }
    if (got_ < kHeaderBytes) {
        return kHeaderBytes - got_;
    }
    const size_t left = kHeaderBytes + static_cast<size_t>(header_.length) - got_;
    return left < kStep ? left : kStep;
}

uint64_t FrameReader::DueNs() const
{
    if (got_ == 0) {
        return deadlineNs_;
    }
    // A sum beyond kNoDeadline becomes kNoDeadline instead of wrapping to a time long past. With
    // the first byte at 100, 50 allowed for completion and a deadline of 500, the frame is due at
    // 150.
    uint64_t complete = completeNs_ > kNoDeadline - firstNs_ ? kNoDeadline : firstNs_ + completeNs_;
    return complete < deadlineNs_ ? complete : deadlineNs_;
}

// Takes effect at the next Took or Waited; a frame already found late stays late.
void FrameReader::SetDeadline(uint64_t deadlineNs)
{
    deadlineNs_ = deadlineNs;
}

// Counts n bytes the caller has written at Space() and moves the state on. Once the state has left
// kReading it does not change again, so the first error and its text are kept.
void FrameReader::Took(size_t n, uint64_t nowNs)
{
    if (state_ != kReading || n == 0) {
        return;
    }
    if (got_ == 0 && expected_ == 0) {
        state_ = kWrong;
        why_ = "bytes while no request was waiting for an answer";
        return;
    }
    // Tested before firstNs_ is set, so a first byte is measured against the deadline alone. A
    // byte at exactly the due time still counts.
    if (nowNs > DueNs()) {
        Waited(nowNs);  // what came too late is not counted
        return;
    }
    if (got_ == 0) {
        firstNs_ = nowNs;
    }
    if (n > Wanted()) {
        n = Wanted();  // the caller's mistake; never past the frame
    }
    got_ += n;
    // Wanted never crosses the header's end, so this is reached exactly once for a frame, before
    // any payload byte.
    if (got_ == kHeaderBytes) {
        if (!DecodeHeader(head_, &header_, &why_)) {
            state_ = kWrong;
            return;
        }
        // A well-formed frame of the wrong type is an error too: a plain reply cannot stand in for
        // a launch reply.
        if ((expected_ & Only(static_cast<Type>(header_.type))) == 0) {
            state_ = kWrong;
            why_ = "a " + TypeName(header_.type) + " frame, which does not answer the request it was sent";
            return;
        }
        payload_.clear();
    }
    // Also true right after the header when the length is 0, as for a cancel; no further read is
    // needed then.
    if (got_ >= kHeaderBytes && got_ == kHeaderBytes + header_.length) {
        state_ = kDone;
    }
}

// For a wait that brought no bytes. It does nothing until the due time has passed, then records
// how far the frame had got.
void FrameReader::Waited(uint64_t nowNs)
{
    if (state_ != kReading || nowNs <= DueNs()) {
        return;
    }
    state_ = kLate;
    if (got_ == 0) {
        why_ = "no answer before the deadline";
    } else if (got_ < kHeaderBytes) {
        why_ = std::to_string(got_) + " of the " + std::to_string(kHeaderBytes) +
               " bytes of a frame header, and the rest did not follow in time";
    } else {
        why_ = "the header of a " + TypeName(header_.type) + " frame and " + std::to_string(got_ - kHeaderBytes) +
               " of its " + std::to_string(header_.length) + " bytes, and the rest did not follow in time";
    }
}

// The type is a parameter because kReady and kReply share this layout, as their common bounds
// show.
std::string Encode(Type type, const Reply& reply)
{
    Writer w(type);
    w.I32(reply.status);
    w.Text(reply.why);
    w.U32(reply.value);
    w.Bool(reply.flag);
    w.Text(reply.data);
    return w.Finish();
}

std::string Encode(const LoadRequest& request)
{
    Writer w(kLoad);
    w.U64(request.binary);
    w.U64(request.length);
    w.Bool(request.sandbox);
    return w.Finish();
}

// Writes 8 + 1 bytes, the exact length the bounds require of an unload.
std::string Encode(Type type, const BinaryRequest& request)
{
    Writer w(type);
    w.U64(request.binary);
    w.Bool(request.sandbox);
    return w.Finish();
}

std::string Encode(const FindRequest& request)
{
    Writer w(kFind);
    w.U64(request.binary);
    w.Text(request.function);
    return w.Finish();
}

// The field order is the format: nothing in the payload names a field, so a change here needs the
// same change in the decoder and in the size constants above.
std::string Encode(const LaunchRequest& request)
{
    Writer w(kLaunch);
    w.U64(request.binary);
    w.Text(request.function);
    w.Text(request.name);
    w.U32(request.blockDim);
    // Each list is preceded by its count. The limits on counts are enforced by the decoder, not
    // here.
    w.U32(static_cast<uint32_t>(request.slots.size()));
    for (uint64_t slot : request.slots) {
        w.U64(slot);
    }
    w.U64(request.timeoutSeconds);
    w.Bool(request.timeoutSetByHost);
    w.U32(static_cast<uint32_t>(request.schedule.kind));
    w.U64(request.schedule.seed);
    w.Bool(request.schedule.filtered);
    w.U32(static_cast<uint32_t>(request.schedule.blocks.size()));
    for (uint32_t block : request.schedule.blocks) {
        w.U32(block);
    }
    w.Bool(request.checkPrint);
    w.Bool(request.checkOrder);
    w.Bool(request.profiling);
    w.Bool(request.checkInit);
    w.Bool(request.checkBounds);
    w.U32(static_cast<uint32_t>(request.readOnlyParams.size()));
    for (uint32_t slot : request.readOnlyParams) {
        w.U32(slot);
    }
    w.U32(static_cast<uint32_t>(request.outputTypes.size()));
    for (const OutputType& t : request.outputTypes) {
        w.U32(t.output);
        w.U32(t.type);
        w.F64(t.rtol);
        w.F64(t.atol);
        w.Bool(t.hasUlp);
        w.U64(t.ulp);
        w.Bool(t.fromSignature);
    }
    w.Bool(request.sandbox);
    w.U64(request.control);
    w.U32(static_cast<uint32_t>(request.allocations.size()));
    for (const Allocation& a : request.allocations) {
        PutAllocation(w, a);
    }
    return w.Finish();
}

std::string Encode(const LaunchReply& reply)
{
    Writer w(kLaunchReply);
    w.I32(reply.status);
    w.Text(reply.why);
    w.Bool(reply.blocksLeftRunning);
    w.U64(reply.epochNs);
    w.U32(static_cast<uint32_t>(reply.spans.size()));
    for (const ProfileSpan& s : reply.spans) {
        w.Text(s.category);
        w.Text(s.name);
        w.U32(s.track);
        w.U64(s.startNs);
        w.U64(s.endNs);
        w.Text(s.detail);
    }
    w.U32(static_cast<uint32_t>(reply.findings.size()));
    for (const Finding& f : reply.findings) {
        w.U32(static_cast<uint32_t>(f.kind));
        w.Text(f.text);
    }
    return w.Finish();
}

// A cancel is a header with length 0.
std::string EncodeCancel()
{
    return Writer(kCancel).Finish();
}

// Fields are written as they are read, so the structure is to be used only when the result is
// true; the same holds for the other decoders.
bool Decode(const uint8_t* data, size_t size, Reply* reply)
{
    Reader r(data, size);
    reply->status = r.I32();
    reply->why = r.Text();
    reply->value = r.U32();
    reply->flag = r.Bool();
    reply->data = r.Text();
    return r.Done();
}

bool Decode(const uint8_t* data, size_t size, LoadRequest* request)
{
    Reader r(data, size);
    request->binary = r.U64();
    request->length = r.U64();
    request->sandbox = r.Bool();
    return r.Done();
}

bool Decode(const uint8_t* data, size_t size, BinaryRequest* request)
{
    Reader r(data, size);
    request->binary = r.U64();
    request->sandbox = r.Bool();
    return r.Done();
}

bool Decode(const uint8_t* data, size_t size, FindRequest* request)
{
    Reader r(data, size);
    request->binary = r.U64();
    request->function = r.Text();
    return r.Done();
}

bool Decode(const uint8_t* data, size_t size, LaunchRequest* request)
{
    Reader r(data, size);
    request->binary = r.U64();
    request->function = r.Text();
    request->name = r.Text();
    request->blockDim = r.U32();
    // A payload cut off before this field also reads as 0 and ends here.
    if (request->blockDim == 0 || request->blockDim > kMaxBlocks) {
        return false;
    }
    // Count has checked that 8 bytes for each slot are really there, so the resize is bounded by
    // the message's own size.
    uint32_t slots = r.Count(kMaxSlots, 8);
    request->slots.resize(slots);
    for (uint64_t& slot : request->slots) {
        slot = r.U64();
    }
    request->timeoutSeconds = r.U64();
    request->timeoutSetByHost = r.Bool();
    uint32_t kind = r.U32();
    // Checked while still a plain number, before the cast to the enum.
    if (kind > Schedule::kShuffle) {
        return false;
    }
    request->schedule.kind = static_cast<Schedule::Kind>(kind);
    request->schedule.seed = r.U64();
    request->schedule.filtered = r.Bool();
    uint32_t blocks = r.Count(kMaxBlocks, 4);
    request->schedule.blocks.resize(blocks);
    for (uint32_t& block : request->schedule.blocks) {
        block = r.U32();
        // The list's length and the block numbers in it have separate limits: kMaxBlocks for the
        // count, kMaxScheduledBlock for each value.
        if (block > kMaxScheduledBlock) {
            return false;
        }
    }
    request->checkPrint = r.Bool();
    request->checkOrder = r.Bool();
    request->profiling = r.Bool();
    request->checkInit = r.Bool();
    request->checkBounds = r.Bool();
    uint32_t readOnly = r.Count(kMaxSlots, 4);
    request->readOnlyParams.resize(readOnly);
    for (uint32_t& slot : request->readOnlyParams) {
        slot = r.U32();
        if (slot >= kMaxSlots) {
            return false;
        }
    }
    uint32_t types = r.Count(kMaxOutputTypes, kOutputTypeBytes);
    request->outputTypes.resize(types);
    for (OutputType& t : request->outputTypes) {
        t.output = r.U32();
        t.type = r.U32();
        t.rtol = r.F64();
        t.atol = r.F64();
        t.hasUlp = r.Bool();
        t.ulp = r.U64();
        t.fromSignature = r.Bool();
        // Only what the parser of the setting gives: a known type, finite tolerances >= 0.
        if (t.type >= 10 || !(t.rtol >= 0 && t.rtol <= 1e300) || !(t.atol >= 0 && t.atol <= 1e300)) {
            // The tolerances are tested in the negated form so that NaN is refused: its
            // comparisons are false, so a test for "below 0 or above 1e300" would let it through.
            return false;
        }
    }
    request->sandbox = r.Bool();
    request->control = r.U64();
    uint32_t allocations = r.Count(kMaxAllocations, kAllocationBytes);
    request->allocations.clear();
    request->allocations.reserve(allocations);
    // Stops at the first allocation that is cut short or inconsistent; Done then reports the
    // failure.
    for (uint32_t i = 0; i < allocations && r.Ok(); ++i) {
        request->allocations.push_back(GetAllocation(r));
    }
    return r.Done();
}

bool Decode(const uint8_t* data, size_t size, LaunchReply* reply)
{
    Reader r(data, size);
    reply->status = r.I32();
    reply->why = r.Text();
    reply->blocksLeftRunning = r.Bool();
    reply->epochNs = r.U64();
    // The smallest span is three empty texts (12), the track (4) and two times (16), 32 bytes.
    // This bounds the reserve below by what the message can hold.
    uint32_t spans = r.Count(kMaxSpans, 4 * 3 + 4 + 16);
    reply->spans.clear();
    reply->spans.reserve(spans);
    for (uint32_t i = 0; i < spans && r.Ok(); ++i) {
        ProfileSpan s;
        s.category = r.Text();
        s.name = r.Text();
        s.track = r.U32();
        s.startNs = r.U64();
        s.endNs = r.U64();
        s.detail = r.Text();
        // kMaxBlocks itself is allowed, one more than the highest index among kMaxBlocks blocks.
        if (s.track > kMaxBlocks) {
            return false;
        }
        reply->spans.push_back(std::move(s));
    }
    uint32_t findings = r.Count(kMaxFindings, 4 + 4);
    reply->findings.clear();
    reply->findings.reserve(findings);
    for (uint32_t i = 0; i < findings && r.Ok(); ++i) {
        Finding f;
        uint32_t kind = r.U32();
        f.text = r.Text();
        if (kind > static_cast<uint32_t>(FindingKind::kWarning)) {
            return false;
        }
        f.kind = static_cast<FindingKind>(kind);
        reply->findings.push_back(std::move(f));
    }
    return r.Done();
}

// ---- last words ---------------------------------------------------------------------------------

namespace {

// "QLW1", then the reason's and the report's byte counts, then their bytes.
constexpr uint32_t kLastWordsMagic = 0x31574c51u;
// Three 32-bit fields: the magic and the two byte counts.
constexpr size_t kLastWordsHeader = 12;

// Copied because p need not be aligned. The value is in the machine's own byte order, unlike the
// frames; EncodeLastWords writes it the same way.
uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Printable bytes (and the marks, in a reason; line ends and tabs, in a report); others become '?'.
std::string Clean(const uint8_t* p, size_t n, bool reason)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(p[i]);
        // The range is tested on the unsigned byte, so 0x80 and above become '?' whether char is
        // signed or not. One byte goes in and one comes out, so lengths stay the same.
        const bool keep = (p[i] >= 0x20 && p[i] < 0x7f) ||
                          (reason ? (c == kCodeMarkByte || c == kWhereListByte) : (c == '\n' || c == '\t'));
        out += keep ? c : '?';
    }
    return out;
}

}  // namespace

bool DecodeLastWords(const void* data, size_t bytes, LastWords* words)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The size is tested before the magic is read, so a block too small for a header is never
    // touched.
    if (data == nullptr || bytes < kLastWordsHeader || ReadU32(p) != kLastWordsMagic) {
        return false;
    }
    const uint64_t reasonBytes = ReadU32(p + 4);
    const uint64_t reportBytes = ReadU32(p + 8);
    // The counts were widened to 64 bits, so their sum cannot wrap: 0xFFFFFFFF + 1 would be 0 in
    // 32 bits and pass. An empty report is accepted, an empty reason is not.
    if (reasonBytes == 0 || reasonBytes + reportBytes > bytes - kLastWordsHeader) {
        return false;
    }
    words->reason = Clean(p + kLastWordsHeader, static_cast<size_t>(reasonBytes), true);
    words->report = Clean(p + kLastWordsHeader + reasonBytes, static_cast<size_t>(reportBytes), false);
    return true;
}

// Cuts the texts to fit the block, and writes nothing when there is no room for at least one byte
// behind the header.
void EncodeLastWords(void* data, size_t bytes, const std::string& reason, const std::string& report)
{
    if (data == nullptr || bytes <= kLastWordsHeader) {
        return;
    }
    uint8_t* p = static_cast<uint8_t*>(data);
    const size_t room = bytes - kLastWordsHeader;
    const size_t r = std::min(reason.size(), room);
    // The reason takes its room first and the report gets what is left: in a block of 112 bytes, a
    // reason of 80 and a report of 50 are stored as 80 and 20.
    const size_t t = std::min(report.size(), room - r);
    std::memcpy(p + kLastWordsHeader, reason.data(), r);
    std::memcpy(p + kLastWordsHeader + r, report.data(), t);
    const uint32_t header[3] = {kLastWordsMagic, static_cast<uint32_t>(r), static_cast<uint32_t>(t)};
    // The magic last: a process that ends half-way through leaves no record that looks whole.
    std::memcpy(p + 4, &header[1], 8);
    // Keeps the texts and counts ahead of the magic: without it the compiler or the processor
    // could make the magic visible first.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memcpy(p, &header[0], 4);
}

}  // namespace wire
}  // namespace qel_sim
