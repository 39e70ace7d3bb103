// The application's QML modules, linked into the real-window test program
// (part of its main's object library, so the import is never dropped).
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(VeltranePlugin)
