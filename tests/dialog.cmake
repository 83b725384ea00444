# Tests of dialog.
