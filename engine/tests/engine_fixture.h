// engine_fixture.h - shared set-up of the engine unit tests: a clean record, pool and stop code,
// and a recorder of the reports that reach the record's callback slots.
#ifndef ENGINE_TESTS_FIXTURE_H
#define ENGINE_TESTS_FIXTURE_H

#include "itm.h"
#include "plat.h"
#include "rc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct Report {
    uint32_t code;  // status or error result code
    std::string text1;
    std::string text2;
};

// Records every status and error that reaches the current record's slots.
class Recorder {
  public:
    static inline Recorder *active = nullptr;
    std::vector<Report> reports;
    int rootErrors = 0;
    int laterErrors = 0;

    void attach() {
        active = this;
        RcState *r = RcCurrent();
        r->onStatus = [](RcState *s) {
            active->reports.push_back({s->statusCode, s->statusText1, s->statusText2});
        };
        r->onRootError = [](RcState *s) {
            ++active->rootErrors;
            active->reports.push_back({s->recentCode, "", ""});
        };
        r->onLaterError = [](RcState *s) {
            ++active->laterErrors;
            active->reports.push_back({s->recentCode, "", ""});
        };
    }
    // Status numbers and error codes in order, e.g. {3012, 0x600003E8, 3014}.
    std::vector<uint32_t> numbers() const {
        std::vector<uint32_t> out;
        for (const Report &r : reports)
            out.push_back(CI_IS_STATUS(r.code) ? (r.code & CI_NUMBER_MASK) : r.code);
        return out;
    }
};

class EngineTest : public ::testing::Test {
  protected:
    Recorder recorder;

    void SetUp() override {
        RcSetCurrent(nullptr);
        RcClear(RcCurrent());
        RcSetStop(0);
        ItmClearPool();
        PlatFaultClear();
    }
    void TearDown() override {
        ItmClearPool();
        PlatFaultClear();
        RcSetStop(0);
        RcClear(RcCurrent());
    }
    RcState &record() { return *RcCurrent(); }
};

#endif
