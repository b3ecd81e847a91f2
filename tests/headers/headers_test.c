/* Both public headers compile as strict C on their own and together. */
#include "corinstl.h"
#include "zemko.h"

#include <stdio.h>

int main(void) {
    CiResult r = CI_ERROR_BASE | 1004u;
    if (!CI_IS_ENGINE_ERROR(r) || (r & CI_NUMBER_MASK) != 1004u) {
        puts("engine result macros are wrong");
        return 1;
    }
    if (sizeof(PackageHandle) != sizeof(void *))
        return 1;
    puts("headers: 1 passed, 0 failed");
    return 0;
}
