# Decoding and encoding of the client link message.
tendwell_add_test(tst_linkmessage SOURCES tst_linkmessage.cpp LIBS tendwell_core)
