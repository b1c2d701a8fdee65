// Anchors the shared precompiled headers of programs and tests (see ZvPackage.cmake).
int main() { return 0; }
