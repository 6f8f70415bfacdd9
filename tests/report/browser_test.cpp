// browser test placeholder
