// Engine texts and the root failure record for the windows.
#include "EngineDetail.h"

#include <corinstl.h>

namespace app {

// The text is copied into the QString, so the result no longer depends on the engine's buffer.
QString FromEngine(const char *text) {
    return text ? QString::fromUtf8(text) : QString();
}

QString PackageVersion(PackageHandle handle) {
    const char *version = nullptr;
    if (CiPkgGetVersion(handle, &version) != 0)
        return {};
    // A call that succeeds but leaves version null still ends as an empty string, through the null
    // test in FromEngine.
    return FromEngine(version);
}

ErrorDetail RootErrorDetail() {
    // The getter's result is not checked, so these start values count: an output it leaves unset
    // reads as no error or no text.
    uint32_t message = 0, platform = 0, status = 0;
    const char *t1 = nullptr, *t2 = nullptr, *module = nullptr;
    int32_t line = 0;
    CiGetRootErrDetail(&message, &platform, &status, &t1, &t2, &module, &line);
    ErrorDetail d;
    d.message = message;
    d.platformError = platform;
    d.status = status;
    d.text1 = FromEngine(t1);
    d.text2 = FromEngine(t2);
    d.module = FromEngine(module);
    d.line = line;
    return d;
}

}  // namespace app
