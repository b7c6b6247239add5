document.getElementById('version').textContent = 'Orvane ' + OV.version();
