<?xml version="1.0" encoding="UTF-8"?>
<!-- A list page of the browser tests, built from the shared pieces only:
     a selectable table, the paging block and a settings form. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:import href="common/site.xsl"/>

  <xsl:template match="/">
    <xsl:call-template name="qm-page">
      <xsl:with-param name="title">Sample list</xsl:with-param>
    </xsl:call-template>
  </xsl:template>

  <xsl:template match="root" mode="content">
    <table class="qm-table qm-select">
      <caption>Items</caption>
      <thead>
        <tr>
          <th scope="col"><input type="checkbox" id="select-all" aria-label="Select all"/></th>
          <th scope="col">Name</th>
        </tr>
      </thead>
      <tbody id="qm-rows">
        <xsl:for-each select="Item">
          <tr>
            <td><input type="checkbox" name="id" value="{@id}" aria-label="Select {Name}"/></td>
            <td><xsl:value-of select="Name"/></td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
    <xsl:call-template name="qm-paging"/>
    <h2>Options</h2>
    <xsl:call-template name="qm-settings-form">
      <xsl:with-param name="settings" select="Settings[@type='BrowserTest']"/>
    </xsl:call-template>
  </xsl:template>
</xsl:stylesheet>
