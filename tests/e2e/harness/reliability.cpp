// What the reliability suites share: sizes and seeds, the output as
// notices, the ledger and the session.
#include "reliability.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace e2e {

using namespace testsupport;

// ---------------------------------------------------------------------------
// Sizes and seeds.

bool LongRun()
{
    // Only the exact text 1 turns the long variants on; DIRWATCH_LONG=true or an empty value
    // leaves them off.
    const char* value = getenv("DIRWATCH_LONG");
    return value != nullptr && strcmp(value, "1") == 0;
}

// An empty value counts as unset. Trailing text such as 10k, or a negative number, fails the
// current test and still returns the fallback, so the caller has a usable size. Base 0 lets strtol
// read 0x10 as 16 and 010 as 8.
long EnvNumber(const char* name, long fallback)
{
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    char* end = nullptr;
    const long number = strtol(value, &end, 0);
    if (*end != '\0' || number < 0)
    {
        ADD_FAILURE() << name << "=" << value << " is not a whole number";
        return fallback;
    }
    return number;
}

uint64_t SuiteSeed()
{
    const char* value = getenv("DIRWATCH_SEED");
    if (value != nullptr && *value != '\0')
    {
        // A value that does not parse to its end fails the test, and the run then goes on with a
        // random seed.
        char* end = nullptr;
        const unsigned long long seed = strtoull(value, &end, 0);
        if (*end == '\0')
            return seed;
        ADD_FAILURE() << "DIRWATCH_SEED=" << value << " is not a number";
    }
    std::random_device device;
    // The device gives 32 bits a draw, so one draw fills the high half of the seed and another the
    // low half.
    return (uint64_t{device()} << 32) ^ device();
}

// ---------------------------------------------------------------------------
// The output as notices.

const char* KindName(Kind kind)
{
    return kind == Kind::Directory ? "directory" : "tree";
}

// Offsets are absolute positions in output, not relative to from, so they compare directly with
// those the ledger records. Notices read before a failure stay in the list.
testing::AssertionResult ParseFirings(const std::string& output, size_t from, size_t to, const std::string& typed,
                                      const std::string& root, std::vector<Notice>* notices)
{
    const std::string directory = DirectoryFired(typed);
    const std::string tree = TreeFired(root);
    size_t pos = from;
    while (pos < to)
    {
        // The length check keeps a match from running past to into text the program printed later;
        // a firing cut off by to is reported as unexpected output.
        if (to - pos >= directory.size() && output.compare(pos, directory.size(), directory) == 0)
        {
            notices->push_back(Notice{Kind::Directory, pos});
            pos += directory.size();
        }
        else if (to - pos >= tree.size() && output.compare(pos, tree.size(), tree) == 0)
        {
            notices->push_back(Notice{Kind::Tree, pos});
            pos += tree.size();
        }
        else
        {
            const size_t shown = std::min<size_t>(to - pos, 160);
            return testing::AssertionFailure() << "unexpected output at byte " << pos << ": \""
                                               << output.substr(pos, shown) << "\"";
        }
    }
    return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The ledger.

Ledger::Ledger(Program& program, Observer& observer, const std::string& typed, const std::string& root)
    : program_(program), observer_(observer), typed_(typed), root_(root), start_(program.Stdout().size())
{
}

// A later call for the same kind overwrites the offset, so only a notice after the last change of
// the stretch satisfies it.
void Ledger::Before(Kind kind, size_t offset)
{
    changed_[static_cast<int>(kind)] = true;
    before_[static_cast<int>(kind)] = offset;
}

testing::AssertionResult Ledger::Read(std::vector<Notice>* notices)
{
    const testing::AssertionResult settled = observer_.Settle();
    if (!settled)
        return settled;
    // Taken only after the program has gone quiet, so the stretch holds its late notices too.
    const size_t end = program_.Stdout().size();
    const testing::AssertionResult parsed = ParseFirings(program_.Stdout(), start_, end, typed_, root_, notices);
    // The next stretch begins here even when parsing failed, so no byte is read twice.
    start_ = end;
    for (int kind = 0; kind < kKinds; ++kind)
    {
        changed_[kind] = false;
        allowed_[kind] = false;
        before_[kind] = 0;
    }
    return parsed;
}

void ExpectNoMissNorFalseNotice(const Ledger& ledger, const std::string& context)
{
    constexpr size_t kNamed = 20;
    const std::vector<std::string>& problems = ledger.Problems();
    for (size_t i = 0; i < problems.size() && i < kNamed; ++i)
        ADD_FAILURE() << problems[i] << context;
    if (problems.size() > kNamed)
        ADD_FAILURE() << "and " << problems.size() - kNamed << " more problems" << context;
    EXPECT_EQ(ledger.Misses(), 0) << context;
    EXPECT_EQ(ledger.FalseNotices(), 0) << context;
}

// Members are initialised in the order the class declares them: the first waiting line is awaited
// before the ledger takes the output's size as its start, which keeps that line out of the first
// stretch.
Session::Session(const Launch& launch, const std::string& typed, const std::string& root)
    : program(launch),
      waiting_(program.Expect(Pattern().Then(kWaiting))),
      observer(program),
      ledger(program, observer, typed, root)
{
}

testing::AssertionResult Session::Start(const std::string& without)
{
    if (!waiting_)
        return waiting_;
    if (!observer.Precise())
    {
        if (InCi())
            return testing::AssertionFailure()
                   << "CI=true: the suite needs to look inside the program: " << observer.Why();
        if (!without.empty())
        {
            printf("%s (%s)\n", without.c_str(), observer.Why().c_str());
            fflush(stdout);
        }
    }
    return ledger.Skip();
}

// The notices go to a local list that is dropped; the counters and Last() stay as they were.
testing::AssertionResult Ledger::Skip()
{
    std::vector<Notice> notices;
    return Read(&notices);
}

testing::AssertionResult Ledger::Close(const std::string& what)
{
    // Read clears the marks for the next stretch, so they are copied first.
    const bool changed[kKinds] = {changed_[0], changed_[1]};
    const bool allowed[kKinds] = {allowed_[0], allowed_[1]};
    const size_t before[kKinds] = {before_[0], before_[1]};
    last_.clear();
    const testing::AssertionResult read = Read(&last_);
    if (!read)
        return testing::AssertionFailure() << what << ": " << read.message();
    ++stretches_;
    for (int kind = 0; kind < kKinds; ++kind)
    {
        long seen = 0;
        bool after = false;
        for (const Notice& notice : last_)
        {
            if (static_cast<int>(notice.kind) != kind)
                continue;
            ++seen;
            // An offset equal to the mark counts, as the mark is taken before the change. With the
            // mark at 200, a notice at 200 answers the change and one at 150 does not.
            after = after || notice.offset >= before[kind];
        }
        notices_[kind] += seen;
        const char* name = KindName(static_cast<Kind>(kind));
        // Allow is not consulted here: a kind that was marked as changed needs its notice even
        // when it is also allowed.
        if (changed[kind] && !after)
        {
            ++misses_;
            problems_.push_back(what + ": miss: no " + name + " notice after the last change of its kind (output byte " +
                                std::to_string(before[kind]) + ")");
        }
        if (!changed[kind] && !allowed[kind] && seen > 0)
        {
            ++falseNotices_;
            problems_.push_back(what + ": false notice: " + std::to_string(seen) + " " + name +
                                " notice(s) with no change of that kind");
        }
    }
    return testing::AssertionSuccess();
}

}  // namespace e2e
