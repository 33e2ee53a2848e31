// placeholder until the address-list reader lands
