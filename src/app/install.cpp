#include "app/myappsate.h"

// Placeholders so the library links; the install and uninstall sequences replace them.
void MyAppSate::installPlugin() {}
void MyAppSate::uninstallPlugin() {}
