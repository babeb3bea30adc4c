// Nothing of its own: the library exists to hold the recorder (linked whole)
// the way the Python module holds it, so NVTX can load it by path.
