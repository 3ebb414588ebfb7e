// placeholder: replaced by its subsystem's work
