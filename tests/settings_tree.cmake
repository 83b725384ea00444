# Tests of settings_tree.
