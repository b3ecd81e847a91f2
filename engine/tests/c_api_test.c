/* c_api_test.c - drives libcorinstl.so through its public C header only: session start-up
 * reports, the rate rule, double CiInit/CiExit and the detail getters after a platform failure. */
#include <corinstl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Runs three groups of checks in one process and turns the number of failed checks into the exit
   status. OnStatus and OnError record reports in static variables, so a test clears the counter it
   uses before the call it examines. Only one session can be open at a time, so each test closes
   its own with CiExit before the next one starts. */
static int failures = 0;

/* A failed check is counted and the test goes on, so one run can show several failures. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* What the status callback saw: numbers and first argument texts. */
static uint32_t seen[64];
static char seenText[64][64];
static char seenText2[64][64];
static int seenCount = 0;

/* Copies the texts at once, cut to 63 characters, so the checks do not depend on how long the
   engine keeps them. A null text is stored as "", and reports after the 64th are dropped to stay
   inside the arrays. */
static void OnStatus(uintptr_t user) {
    uint32_t number = 0;
    const char *text1 = NULL, *text2 = NULL;
    (void)user;
    CiGetStatDetail(&number, &text1, &text2, NULL, NULL);
    if (seenCount < 64) {
        seen[seenCount] = number;
        snprintf(seenText[seenCount], sizeof seenText[seenCount], "%s", text1 ? text1 : "");
        snprintf(seenText2[seenCount], sizeof seenText2[seenCount], "%s", text2 ? text2 : "");
        ++seenCount;
    }
}

static int errorCalls = 0;
static void OnError(uintptr_t user) {
    (void)user;
    ++errorCalls;
}

/* Gives the position of the first match since seenCount was last cleared, so callers can test
   order as well as presence; -1 means not seen. */
static int IndexOf(uint32_t number) {
    int i;
    for (i = 0; i < seenCount; ++i)
        if (seen[i] == number)
            return i;
    return -1;
}

static void TestStartupReports(void) {
    seenCount = 0;
    CHECK(CiInit(0, 1, NULL, NULL, NULL, 0, OnStatus, 7) == 0);
    CHECK(seenCount == 4);
    CHECK(seen[0] == 3000 && seen[1] == 4000 && seen[2] == 2021 && seen[3] == 3001);
    CHECK(strcmp(seenText[2], "9600") == 0);

    /* A second CiInit fails with 1004 and keeps the session's callbacks. */
    seenCount = 0;
    /* The result is 0x60000000 plus the message number, 1004 being 0x3EC. This call passes no
       callback, so the 3000 that arrives proves OnStatus is still registered. */
    CHECK(CiInit(0, 1, NULL, NULL, NULL, 0, NULL, 0) == 0x600003ECu);
    CHECK(IndexOf(3000) == 0);
    seenCount = 0;
    CHECK(CiRegClbkRc(NULL, 0, 0, 0, 0) == 0);
    CHECK(IndexOf(4004) >= 0);

    CHECK(CiExit(0) == 0);
    seenCount = 0;
    CHECK(CiExit(0) == 0x600003EBu); /* the session is closed: no callback sees it */
    CHECK(seenCount == 0);
    {
        /* The details stay readable with no session open. The error carries the status it failed
           under, 3003, while the current status has moved on to 3005. */
        uint32_t error = 0, status = 0;
        CiGetRootErrDetail(&error, NULL, &status, NULL, NULL, NULL, NULL);
        CHECK(error == 1003);
        CHECK(status == 3003);
        CiGetStatDetail(&status, NULL, NULL, NULL, NULL);
        CHECK(status == 3005);
    }
}

/* A rate that is not accepted is replaced and reported with both values: 20000 drops to 19200 and
   200000 to 115200, but 100 becomes 9600 even though 7200 is accepted without a report. Rate 0
   selects 9600 under its own number, 2021. */
static void TestRates(void) {
    static const struct {
        uint32_t baud;
        uint32_t report; /* 0 = none */
        const char *text1;
        const char *text2;
    } cases[] = {
        {0, 2021, "9600", NULL}, {100, 2023, "100", "9600"}, {20000, 2023, "20000", "19200"},
        {115200, 0, NULL, NULL}, {7200, 0, NULL, NULL},      {200000, 2023, "200000", "115200"},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int at;
        seenCount = 0;
        CHECK(CiInit(cases[i].baud, 0, NULL, NULL, NULL, 0, OnStatus, 0) == 0);
        at = cases[i].report ? IndexOf(cases[i].report) : -1;
        if (cases[i].report) {
            /* The rate report is expected third, the same place it has in TestStartupReports. */
            CHECK(at == 2);
            CHECK(strcmp(seenText[at], cases[i].text1) == 0);
            if (cases[i].text2) {
                CHECK(strcmp(seenText2[at], cases[i].text2) == 0);
            }
        } else {
            CHECK(IndexOf(2021) < 0 && IndexOf(2023) < 0);
        }
        CHECK(CiExit(0) == 0);
    }
}

static void TestPlatformFailureDetails(void) {
    /* An array, because mkdtemp writes the final name over the X characters. */
    char dir[] = "/tmp/corinstl-c-XXXXXX";
    /* Starting at 99 shows that the getter really stored the 0 expected for error below. */
    uint32_t error = 99, platform = 99, status = 99;
    const char *text1 = NULL, *module = NULL;
    int32_t line = 0;
    CHECK(mkdtemp(dir) != NULL);
    errorCalls = 0;
    CHECK(CiInit(115200, 0, NULL, NULL, OnError, 0, NULL, 0) == 0);
    /* A directory cannot be opened as a package file: access denied, Windows code 5. */
    CHECK(CiPkgLink(dir, NULL) == 5);
    CHECK(errorCalls == 1);
    CHECK(CiGetRootErrDetail(&error, &platform, &status, &text1, NULL, &module, &line) == 0);
    /* A platform failure has no message number: error is 0 and the code stands in platform, and
       CiPkgLink returned that bare 5 without the 0x60000000 base. */
    CHECK(error == 0);
    CHECK(platform == 5);
    CHECK(status == 3034);
    {
        /* The path is reported as the engine read it, with backslashes. */
        char reported[sizeof dir];
        size_t k;
        /* sizeof dir counts the terminating zero, so the loop copies it too and strcmp gets a
           complete string. */
        for (k = 0; k < sizeof dir; ++k) reported[k] = dir[k] == '/' ? '\\' : dir[k];
        CHECK(text1 != NULL && strcmp(text1, reported) == 0);
    }
    CHECK(module != NULL && module[0] != 0);
    CHECK(line > 0);
    /* Each output pointer is optional, even all of them at once. */
    CHECK(CiGetRootErrDetail(NULL, NULL, NULL, NULL, NULL, NULL, NULL) == 0);
    CHECK(CiExit(0) == 0);
    rmdir(dir);
}

int main(void) {
    TestStartupReports();
    TestRates();
    TestPlatformFailureDetails();
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    puts("engine C interface: all checks passed");
    return 0;
}
