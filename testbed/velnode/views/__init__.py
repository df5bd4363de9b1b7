# The compiled view modules (pillar) are installed beside this file.
