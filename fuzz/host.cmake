# Fuzz targets of the host's image readers.
