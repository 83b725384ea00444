# Fuzz targets of the host's image readers.
bitmorph_fuzzer(pbm_reader_fuzz SOURCE pbm_reader_fuzz.cpp LIBS bitmorph_image_io)
bitmorph_fuzzer(png_reader_fuzz SOURCE png_reader_fuzz.cpp LIBS bitmorph_image_io)
bitmorph_fuzzer(tiff_reader_fuzz SOURCE tiff_reader_fuzz.cpp LIBS bitmorph_image_io)
