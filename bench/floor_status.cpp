// The floor for the detection figure: the least a Qt program must do to answer "is the plug-in
// registered?" from PS.json: start, read the file, parse it, print the version, end.
//
//     velmar-bench-status PS_JSON PLUGIN_ID

#include <QCoreApplication>
#include <QFile>

#include <nlohmann/json.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PS_JSON PLUGIN_ID\n", argv[0]);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        return 1;
    }
    const QByteArray bytes = file.readAll();
    const auto document = nlohmann::ordered_json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
    if (!document.is_object() || !document.contains("plugins")) {
        return 1;
    }
    for (const auto& entry : document["plugins"]) {
        if (entry.value("pluginId", std::string()) == argv[2]) {
            std::printf("registered: %s\n", entry.value("versionString", std::string()).c_str());
            return 0;
        }
    }
    std::printf("registered: none\n");
    return 11;
}
