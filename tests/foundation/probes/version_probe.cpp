// A shared library that carries its Info.plist as an "__info_plist" section, for the
// library-version tests.
extern "C" int velmora_version_probe() { return 1; }
