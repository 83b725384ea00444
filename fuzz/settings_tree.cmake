# Fuzz targets of the settings tree.
