// What the reliability suites share: seeds and sizes from the environment,
// the program's output read as a list of notices, the ledger of a run's
// notices and its verdict, and the session a case runs in. The observer
// that tells when the running program has gone quiet is the support
// library's (tests/support).
#ifndef DIRWATCH_E2E_RELIABILITY_H
#define DIRWATCH_E2E_RELIABILITY_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "support/observer.h"

namespace e2e {

// ---------------------------------------------------------------------------
// Sizes and seeds.

// DIRWATCH_LONG=1: the long variants (more changes, more rounds, the soak).
bool LongRun();
// A whole number from the environment, or the fallback when it is unset.
long EnvNumber(const char* name, long fallback);
// The seed of a suite: DIRWATCH_SEED when set, otherwise a fresh one. The
// suite prints it, so that a run can be repeated.
uint64_t SuiteSeed();

// ---------------------------------------------------------------------------
// The output as notices.

enum class Kind { Directory, Tree };
constexpr int kKinds = 2;
const char* KindName(Kind kind);

struct Notice {
    Kind kind;
    size_t offset;  // where the notice begins in the whole standard output
};

// Reads output[from, to) as whole firings (a notice, then the waiting line
// of the next wait) of the directory watch of `typed` and the tree watch of
// `root`. Fails on anything else, a partial line included.
testing::AssertionResult ParseFirings(const std::string& output, size_t from, size_t to, const std::string& typed,
                                      const std::string& root, std::vector<Notice>* notices);

// ---------------------------------------------------------------------------
// The ledger of a run: changes in stretches, each ended by a quiet moment,
// and what the notices of each stretch must be.

class Ledger {
public:
    Ledger(testsupport::Program& program, testsupport::Observer& observer, const std::string& typed, const std::string& root);

    // The next change is of this kind: its notice must begin at or after the
    // output reached now (measured before the change, so that a notice that
    // comes at once is not missed).
    void Before(Kind kind) { Before(kind, observer_.Written()); }
    // Or at or after a given point of the output.
    void Before(Kind kind, size_t offset);
    // Notices of this kind may come in this stretch, or not: neither a miss
    // nor a false notice (a queue overflow fires every handle of its queue,
    // and whether the queue of a watch overflows depends on the interface).
    void Allow(Kind kind) { allowed_[static_cast<int>(kind)] = true; }

    // Ends the stretch: waits for the quiet moment and judges its notices.
    // A kind changed in the stretch needs a notice at or after its last
    // change (else a miss); a kind not changed may have none (else a false
    // notice). `what` names the stretch in the messages. Fails only when the
    // program does not go quiet or prints something else than firings.
    testing::AssertionResult Close(const std::string& what);
    // Ends the stretch without judging it (set-up and clean-up): its notices
    // are read and counted apart.
    testing::AssertionResult Skip();

    long Stretches() const { return stretches_; }
    long Notices(Kind kind) const { return notices_[static_cast<int>(kind)]; }
    long Misses() const { return misses_; }
    long FalseNotices() const { return falseNotices_; }
    const std::vector<std::string>& Problems() const { return problems_; }
    // The notices of the last stretch closed.
    const std::vector<Notice>& Last() const { return last_; }

private:
    testing::AssertionResult Read(std::vector<Notice>* notices);

    testsupport::Program& program_;
    testsupport::Observer& observer_;
    std::string typed_;
    std::string root_;
    size_t start_;
    bool changed_[kKinds] = {};
    bool allowed_[kKinds] = {};
    size_t before_[kKinds] = {};
    long stretches_ = 0;
    long notices_[kKinds] = {};
    long misses_ = 0;
    long falseNotices_ = 0;
    std::vector<std::string> problems_;
    std::vector<Notice> last_;
};

// The verdict on a whole run: each problem the ledger met fails the test
// (the first 20 named, each followed by `context`, then how many more), and
// there may be no miss and no false notice.
void ExpectNoMissNorFalseNotice(const Ledger& ledger, const std::string& context = "");

// ---------------------------------------------------------------------------
// A case's run as the suites start it: the program launched and seen
// waiting, an observer of it, and a ledger of the notices of the directory
// watch of `typed` and the tree watch of `root`.

class Session {
public:
    Session(const testsupport::Launch& launch, const std::string& typed, const std::string& root);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whether the run may go on: the program's first waiting line came; the
    // observer can look inside the program, or else CI=true is not set
    // (there every suite must) and the line `without`, when given, is
    // printed with why not; and the notices of the set-up were read and set
    // apart (Ledger::Skip).
    testing::AssertionResult Start(const std::string& without = "");

    testsupport::Program program;

private:
    // Before the observer and the ledger, which begin once the line came.
    testing::AssertionResult waiting_;

public:
    testsupport::Observer observer;
    Ledger ledger;
};

}  // namespace e2e

#endif