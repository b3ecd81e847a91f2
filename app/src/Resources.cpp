// Registration of the compiled-in resources.
#include "Resources.h"

#include <QtGlobal>

static void InitAppQrc() {
    Q_INIT_RESOURCE(app);
}

namespace app {

void InitResources() {
    static const bool done = (InitAppQrc(), true);
    (void)done;
}

}  // namespace app
