# Installation of the shared library, its header and the files with which
# other builds find it.
