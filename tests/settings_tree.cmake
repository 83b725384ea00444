# Tests of settings_tree.
bitmorph_test(xml_node_test SOURCES xml_node_test.cpp LIBS bitmorph_settings_tree LABELS settings_tree)
bitmorph_test(xml_marshal_test SOURCES xml_marshal_test.cpp LIBS bitmorph_settings_tree LABELS settings_tree)
bitmorph_test(text_helpers_test SOURCES text_helpers_test.cpp LIBS bitmorph_settings_tree LABELS settings_tree)
