# The areas under src/, from the ground floor up. An area includes only
# itself and the areas before it in this list; the README states the same
# order. A new folder under src/ gets its place here first.
set(PALLWICK_AREAS lib db session knowledge memory claude hooks context guard audit ide programs voice teaching
    chat_window update shell app)
