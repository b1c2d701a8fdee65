// Anchors the shared precompiled headers (see ZvPackage.cmake).
