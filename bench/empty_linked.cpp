// What loading costs alone: a program that does nothing, linked against the libraries the
// installer links (the app layer: Widgets, Gui, Network, libzip, OpenSSL, QCoro), for the
// detection figure's third side.

int main() {
    return 0;
}
