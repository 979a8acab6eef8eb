<?xml version="1.0" encoding="UTF-8"?>
<!-- A settings field the settings template rendered without a description. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8"/>
  <xsl:template match="/">
    <p><input type="text" name="NewThing" data-section="GreyListing" data-qm-undescribed="GreyListing/NewThing"/></p>
  </xsl:template>
</xsl:stylesheet>
