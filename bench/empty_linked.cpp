// What loading costs alone: a program that does nothing, linked against the libraries the
// installer links (the app layer: Widgets, Gui, Network, libzip, OpenSSL, QCoro), for the
// detection figure's third side.

#include "app/myappsate.h"

int main() {
    // One reference into the app layer, so the linker keeps its libraries as the program's.
    return sizeof(MyAppSate) > 0 ? 0 : 1;
}
